/*
 * Turns signalling records into JSON text for the relay; an encoding error ends in the log, and
 * the caller just gets no value.
 */
#include "vesk/internal/webRTC/sdp.hpp"

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::webRTC {

std::optional<std::string> SignallingJson(const common::Result<std::string>& encoded) {
  if (!encoded) {
    logs::Errorf("json marshal err: %v", encoded.error());
    return std::nullopt;
  }
  return *encoded;
}

std::optional<std::string> Sdp::GetJson() const {
  return SignallingJson(common::json::Encode(*this));
}

}  // namespace vesk::webRTC
