#include "vesk/internal/webRTC/ice.hpp"

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::webRTC {

std::optional<std::string> Ice::GetJson() const {
  common::Result<std::string> text = common::json::Encode(*this);
  if (!text) {
    logs::Errorf("json marshal err: %v", text.error());
    return std::nullopt;
  }
  return *text;
}

}  // namespace vesk::webRTC
