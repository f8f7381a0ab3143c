#include "vesk/internal/device/rotator/commands.hpp"

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::rotator {
namespace {

// The wire form of NewMessage: the server's bytes go in as raw JSON, not as a quoted text.
struct newMessageJson {
  std::string type;
  common::json::Raw message;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("type", &newMessageJson::type),
                      Field("message", &newMessageJson::message));
  }
};

}  // namespace

std::optional<std::string> Closed::GetJson() const {
  common::Result<std::string> text = common::json::Encode(*this);
  if (!text) {
    logs::Errorf("Failed to marshal rotator_closed: %v", text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<std::string> NewMessage::GetJson() const {
  common::Result<std::string> text =
      common::json::Encode(newMessageJson{Type, common::json::Raw(Message)});
  if (!text) {
    logs::Errorf("Failed to marshal new_rotator_message: %v", text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace vesk::device::rotator
