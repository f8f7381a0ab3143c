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
  InterCmd cmd{message.Event(), data.empty() ? common::json::Raw() : common::json::Raw(data)};
  return encodeOrLog(cmd, "CreateCommandJson: marshal inter-cmd(%v)");
}

common::Result<InterCmd> DecodeEnvelope(std::string_view text) {
  return common::json::Decode<InterCmd>(text);
}

Error NewError(std::string code, std::string message) {
  return Error{"error", std::move(code), std::move(message)};
}

}  // namespace kindrel::client::cloud::commands
