/*
 * Turns outgoing messages into the cloud's JSON envelope and incoming text back into an envelope,
 * and checks decoded commands against the size limits. Sending takes two steps: the message
 * encodes its own data, then that text is placed unchanged inside the envelope. Receiving stops at
 * the envelope; the caller decodes the data into a record and passes it to CheckLimits before
 * using it.
 */
#include "kindrel/internal/client/cloud/commands/commands.hpp"

#include "kindrel/logs/logger.hpp"

namespace kindrel::client::cloud::commands {
namespace {

struct deviceListData {
  std::vector<DeviceInfo> devices;
  std::optional<models::Location> location;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("devices", &deviceListData::devices),
                      Field("location", &deviceListData::location, common::json::OmitEmpty));
  }
};

struct startRejectedData {
  std::string serial;
  std::string status;
  std::string code;
  std::string message;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(
        Field("serial", &startRejectedData::serial), Field("status", &startRejectedData::status),
        Field("code", &startRejectedData::code), Field("message", &startRejectedData::message));
  }
};

// Encoding failures end here: they are logged with the caller's format, which must hold one %v for
// the error, and become an empty string.
template <typename T>
std::string encodeOrLog(const T& data, std::string_view logFormat) {
  auto text = common::json::Encode(data);
  if (!text) {
    logs::Errorf(logFormat, text.error());
    return {};
  }
  return std::move(*text);
}

}  // namespace

DeviceList::DeviceList(std::vector<DeviceInfo> devices, std::optional<models::Location> location)
    : devices_(std::move(devices)) {
  // An invalid location stays unset, and OmitEmpty then leaves the member out of the JSON.
  if (location && location->Valid()) location_ = std::move(location);
}

std::string DeviceList::GetJson() const {
  return encodeOrLog(deviceListData{devices_, location_},
                     "DeviceList: marshal device list command(%v)");
}

std::string StartRejected::GetJson() const {
  return encodeOrLog(
      startRejectedData{serial_, "error", "DEVICE_BLOCKED", "Device is banned by remote server."},
      "StartRejected: marshal start rejected command(%v)");
}

std::string CreateCommandJson(const Transmitted& message) {
  std::string data = message.GetJson();
  // Empty data means that encoding failed. The default Raw is used then, because an empty text is
  // not a JSON value; the event itself is still sent.
  InterCmd cmd{message.Event(), data.empty() ? common::json::Raw() : common::json::Raw(data)};
  return encodeOrLog(cmd, "CreateCommandJson: marshal inter-cmd(%v)");
}

common::Result<InterCmd> DecodeEnvelope(std::string_view text) {
  return common::json::Decode<InterCmd>(text);
}

Error NewError(std::string code, std::string message) {
  return Error{"error", std::move(code), std::move(message)};
}

namespace {

// The limit is inclusive and counts bytes, not characters: a serial of 64 bytes passes, one of 65
// fails. The error holds the field name and the sizes, so it can be logged.
common::Status within(std::string_view field, std::string_view text, size_t limit) {
  if (text.size() <= limit) return common::Ok();
  return common::Fail(
      common::Errorf("%w: %v of %d bytes, at most %d", ErrTooLong, field, text.size(), limit));
}

}  // namespace

// Stops at the first text over its limit. An unset mode or token counts as zero bytes and passes.
common::Status CheckLimits(const Start& start) {
  if (auto st = within("deviceId", start.DeviceId, kMaxSerialBytes); !st) return st;
  if (auto st = within("url", start.Url, kMaxTextBytes); !st) return st;
  if (auto st = within("mode", start.Mode.value_or(""), kMaxTextBytes); !st) return st;
  if (auto st = within("token", start.Token.value_or(""), kMaxTextBytes); !st) return st;
  if (!start.IceServers) return common::Ok();
  // The count is checked before the loop, so a huge list is refused without looking at its
  // entries.
  if (start.IceServers->size() > kMaxIceServers) {
    return common::Fail(common::Errorf("%w: %d iceServers, at most %d", ErrTooLong,
                                       start.IceServers->size(), kMaxIceServers));
  }
  for (const IceServer& ice : *start.IceServers) {
    // The pairs hold views into the server's strings, so nothing is copied. The port is a number
    // and needs no length check.
    for (const auto& [field, text] :
         {std::pair<std::string_view, std::string_view>{"iceServers.host", ice.Host},
          {"iceServers.username", ice.Username},
          {"iceServers.password", ice.Password},
          {"iceServers.type", ice.Type}}) {
      if (auto st = within(field, text, kMaxTextBytes); !st) return st;
    }
  }
  return common::Ok();
}

common::Status CheckLimits(const DeviceBlocked& blocked) {
  return within("serial", blocked.Serial, kMaxSerialBytes);
}

}  // namespace kindrel::client::cloud::commands
