/*
 * Encodes a candidate record as JSON for the signalling.
 */
#include "vesk/internal/webRTC/ice.hpp"

namespace vesk::webRTC {

std::optional<std::string> Ice::GetJson() const {
  return SignallingJson(common::json::Encode(*this));
}

}  // namespace vesk::webRTC
