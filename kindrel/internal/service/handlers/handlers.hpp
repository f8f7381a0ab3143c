#pragma once
// The handlers of the local API, one function per route and method, each from the request to
// its answer over the interfaces of interfaces.hpp, plus the event stream, which writes to the
// connection until the client goes, the subscription closes or the request's context ends.
// Handlers keep no state (the banned list's text they are handed is the web server's cache of
// the registry's list); a handler that waits (a release check, a location lookup) blocks only
// its own request's task.
// Thread-safe: all functions, as far as the implementers behind the interfaces are.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/kindrel/state.hpp"
#include "kindrel/internal/models/lockable_device.hpp"
#include "kindrel/internal/service/events/broadcaster.hpp"
#include "kindrel/internal/service/handlers/interfaces.hpp"
#include "kindrel/internal/service/response/response.hpp"

namespace kindrel::service::handlers {

using response::Response;

// The request bodies that handlers read are cut at this size; a longer one is a read failure.
inline constexpr size_t kBodyLimit = 4096;  // bytes
inline constexpr auto kKeepAlive = std::chrono::seconds(30);

struct Request {
  std::string method;
  std::string path;         // the target without its query
  std::string contentType;  // the header as sent
  std::string body;
  common::Context ctx;  // ends when the client goes or the server stops
};

// The build's values that /api/status and /api/version report.
struct BuildInfo {
  std::string version;  // "2.0.0"
  std::string build;    // the whole build stamp
  int64_t pid = 0;
};

struct StatusInfo {
  int Port = 0;
  std::chrono::system_clock::time_point StartedAt;
};

struct StateBody {
  std::string state;

  static constexpr auto JsonFields() {
    return std::tuple(common::json::Field("state", &StateBody::state));
  }
};

struct VersionBody {
  std::string version;

  static constexpr auto JsonFields() {
    return std::tuple(common::json::Field("version", &VersionBody::version));
  }
};

struct LocationBody {
  std::string country_code;
  std::string city;
  double latitude = 0;
  double longitude = 0;
  bool is_valid = false;

  static constexpr auto JsonFields() {
    using common::json::Field;
    using L = LocationBody;
    return std::tuple(Field("country_code", &L::country_code), Field("city", &L::city),
                      Field("latitude", &L::latitude), Field("longitude", &L::longitude),
                      Field("is_valid", &L::is_valid));
  }
};

struct StatusUpdate {
  bool enabled = false;
  bool autoUpdate = false;
  bool available = false;
  bool mandatory = false;
  std::string latest;
  std::string state;
  std::string error;

  static constexpr auto JsonFields() {
    using common::json::Field;
    using S = StatusUpdate;
    return std::tuple(Field("enabled", &S::enabled), Field("auto", &S::autoUpdate),
                      Field("available", &S::available), Field("mandatory", &S::mandatory),
                      Field("latest", &S::latest), Field("state", &S::state),
                      Field("error", &S::error, common::json::OmitEmpty));
  }
};

// The service's status document, which the command line's status client reads.
struct StatusBody {
  std::string version;
  std::string build;
  int64_t pid = 0;
  std::string startedAt;  // RFC 3339 with the fraction of a second
  int32_t port = 0;
  std::string cloud;
  std::vector<models::LockableDevice> devices;
  StatusUpdate update;
  // Why locks and bans saved before this start may be missing; omitted when none are.
  std::string settingsError;

  static constexpr auto JsonFields() {
    using common::json::Field;
    using S = StatusBody;
    return std::tuple(Field("version", &S::version), Field("build", &S::build),
                      Field("pid", &S::pid), Field("startedAt", &S::startedAt),
                      Field("port", &S::port), Field("cloud", &S::cloud),
                      Field("devices", &S::devices), Field("update", &S::update),
                      Field("settingsError", &S::settingsError, common::json::OmitEmpty));
  }
};

// The banned devices' part of the device list as JSON, encoded once per list: the registry makes
// a new list only when the bans change, and every answer until then shares this one text.
// Thread-safe: a caller that finds a new list encodes it while the others wait for it.
class BannedJson {
 public:
  // The list's elements, comma-separated, without the brackets.
  common::Result<std::shared_ptr<const std::string>> Of(const models::DeviceList& banned);

 private:
  std::mutex mu_;  // guards: list_, text_; held while a new list is encoded
  // The list the text is of: the control block a weak reference keeps is never another list's.
  std::weak_ptr<const std::vector<models::LockableDevice>> list_;
  std::shared_ptr<const std::string> text_;
};

// The state word; a value outside the table logs "unknown state %v" and gives "".
std::string stateToString(kindrel::State state);
// t in RFC 3339 with its fraction of a second, in UTC.
std::string FormatTime(std::chrono::system_clock::time_point t);
// "application/json; charset=UTF-8" -> "application/json".
std::string MediaType(std::string_view contentType);

// The device list and the status document, their banned part written from the shared text.
Response GetDevices(AllDevices& devices, BannedJson& banned);
Response PostDevices(Blocker& blocker, const Request& req);
Response GetKindrel(kindrel::StateReporter& reporter);
Response GetStatus(AllDevices& devices, BannedJson& banned, UpdateReporter& updater,
                   kindrel::StateReporter& reporter, const BuildInfo& build,
                   const StatusInfo& info);
Response GetVersion(const BuildInfo& build);
Response GetLocation(LocationGetter& location, const Request& req);
Response PostLocation(LocationUpdater& updater, LocationSaver& saver, const Request& req);
Response GetUpdate(UpdateReporter& updater);
Response PostUpdate(Updater& updater, const Request& req);
// The answer to an updater error: its code by identity, the message its whole text.
Response UpdateError(const common::Error& err);

// The connection of an event stream: each Write goes out at once (the stream is flushed).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual common::Status Write(std::string_view data) = 0;
};

// The event stream after its headers: "data: <event JSON>\n\n" per event and ": keep-alive\n\n"
// every keepAlive from the start, until ctx ends, the subscription is closed or a keep-alive
// cannot be written. Unsubscribes on the way out.
void ServeEvents(const common::Context& ctx, events::Broadcaster& events, StreamWriter& out,
                 common::Duration keepAlive = kKeepAlive,
                 common::Clock& clock = common::SystemClock());

}  // namespace kindrel::service::handlers
