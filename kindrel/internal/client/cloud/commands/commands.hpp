#pragma once
// The messages of the cloud link. Every message is one text frame holding the envelope
// {"event": name, "data": value}; "data" is kept as its exact JSON text so that each event's
// record decodes it. kindrel sends "device-list" and "start-rejected", acts on
// "start-connection" and "device-blocked", and ignores "pong" and "socket-connected".
// Thread-safe: plain values and pure functions (apart from their error log lines).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/models/location.hpp"

namespace kindrel::client::cloud::commands {

// The keep-alive text, exactly these 19 bytes with their spaces and no data member.
inline constexpr std::string_view kPing = "{ \"event\": \"ping\" }";

inline constexpr std::string_view kDeviceListEvent = "device-list";
inline constexpr std::string_view kStartRejectedEvent = "start-rejected";
inline constexpr std::string_view kStartEvent = "start-connection";
inline constexpr std::string_view kDeviceBlockedEvent = "device-blocked";
inline constexpr std::string_view kPongEvent = "pong";
inline constexpr std::string_view kSocketConnectedEvent = "socket-connected";

struct InterCmd {
  std::string event;
  // Unset when the key is missing; "data": null reads as the text null.
  common::json::Raw data;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("event", &InterCmd::event), Field("data", &InterCmd::data));
  }
};

// An outgoing message.
class Transmitted {
 public:
  virtual ~Transmitted() = default;
  virtual std::string Event() const = 0;
  // The data's JSON text; empty when it could not be encoded (the envelope then carries null).
  virtual std::string GetJson() const = 0;
};

// An incoming message that kindrel acts on.
class Received {
 public:
  virtual ~Received() = default;
  virtual std::string Event() const = 0;
};

// One discovered device as the cloud sees it.
struct DeviceInfo {
  std::string Serial;
  std::string Ip;    // dotted IPv4; empty for a USB receiver
  std::string Port;  // decimal; empty for a USB receiver
  bool IsBusy = false;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("serial", &DeviceInfo::Serial), Field("ip", &DeviceInfo::Ip),
                      Field("port", &DeviceInfo::Port), Field("isBusy", &DeviceInfo::IsBusy));
  }
};

class DeviceList final : public Transmitted {
 public:
  // A location that is not valid is left out of the message.
  DeviceList(std::vector<DeviceInfo> devices, std::optional<models::Location> location);

  std::string Event() const override { return std::string(kDeviceListEvent); }
  std::string GetJson() const override;

  const std::vector<DeviceInfo>& Devices() const { return devices_; }
  const std::optional<models::Location>& Location() const { return location_; }

 private:
  std::vector<DeviceInfo> devices_;
  std::optional<models::Location> location_;  // set only when valid
};

// The refusal of a start for a banned device; status, code and message are fixed.
class StartRejected final : public Transmitted {
 public:
  explicit StartRejected(std::string serial) : serial_(std::move(serial)) {}

  std::string Event() const override { return std::string(kStartRejectedEvent); }
  std::string GetJson() const override;
  const std::string& Serial() const { return serial_; }

 private:
  std::string serial_;
};

// One ICE server of a start, handed on unchanged to vesk.
struct IceServer {
  std::string Host;
  int32_t Port = 0;
  std::string Username;
  std::string Password;
  std::string Type;

  friend bool operator==(const IceServer&, const IceServer&) = default;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("host", &IceServer::Host), Field("port", &IceServer::Port),
                      Field("username", &IceServer::Username),
                      Field("password", &IceServer::Password), Field("type", &IceServer::Type));
  }
};

struct StartOptions {
  bool Tx = false;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("tx", &StartOptions::Tx));
  }
};

// The cloud's request for a session with a device. It carries the sharing token and the ICE
// passwords: its text is never logged.
struct Start final : public Received {
  std::string DeviceId;                              // the serial
  std::string Url;                                   // the connection URL handed to vesk
  std::optional<std::vector<IceServer>> IceServers;  // unset when the command had none
  std::optional<std::string> Mode;
  std::optional<std::string> Token;
  std::optional<StartOptions> Options;

  std::string Event() const override { return std::string(kStartEvent); }
  // A shared start: mode, token and options are all present and not null.
  bool IsSharing() const { return Mode && Token && Options; }

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("deviceId", &Start::DeviceId), Field("url", &Start::Url),
                      Field("iceServers", &Start::IceServers), Field("mode", &Start::Mode),
                      Field("token", &Start::Token), Field("options", &Start::Options));
  }
};

struct DeviceBlocked final : public Received {
  std::string Serial;

  std::string Event() const override { return std::string(kDeviceBlockedEvent); }

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("serial", &DeviceBlocked::Serial));
  }
};

// What the link hands the coordinator.
using Incoming = std::variant<Start, DeviceBlocked>;

// The longest texts taken from the cloud. A serial is a few tens of bytes; a text far beyond
// these would only grow the settings file, the log and the start arguments.
inline constexpr size_t kMaxSerialBytes = 64;
inline constexpr size_t kMaxTextBytes = 4096;  // a URL, mode, token or ICE server field
inline constexpr size_t kMaxIceServers = 32;

inline const common::Error ErrTooLong{"text too long"};

// Ok when every text of the command is within its limit; otherwise ErrTooLong naming the field
// and its size (never its text).
common::Status CheckLimits(const Start& start);
common::Status CheckLimits(const DeviceBlocked& blocked);

// The envelope of message; empty when it cannot be encoded ("CreateCommandJson: marshal
// inter-cmd(%v)" is logged).
std::string CreateCommandJson(const Transmitted& message);

// The envelope of a received text: an object whose "event" is text.
common::Result<InterCmd> DecodeEnvelope(std::string_view text);

// The local API's error body; "status" is always "error".
struct Error {
  std::string Status;
  std::string Code;
  std::string Message;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("status", &Error::Status), Field("code", &Error::Code),
                      Field("message", &Error::Message));
  }
};

Error NewError(std::string code, std::string message);

}  // namespace kindrel::client::cloud::commands
