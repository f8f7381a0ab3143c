#pragma once
// What the local API needs of the rest of the service: the device list, the local lock and the
// cloud's ban, the site location, and the self-updater. The implementers are the device
// registry, the location service and the updater; the API keeps no state of its own.
// Thread-safe: implementations are called from many request tasks at once.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/models/devices.hpp"
#include "kindrel/internal/models/location.hpp"
#include "kindrel/internal/models/lockable_device.hpp"

namespace kindrel::service::handlers {

// The registry and the location service define these; the API names them as its own.
using models::AllDevices;
using models::Blocker;
using models::LocationGetter;
using models::LocationSaver;
using models::LocationService;
using models::LocationUpdater;

// The outcome of the last install, kept by the updater's state file.
struct LastResult {
  std::string phase;
  std::string from;
  std::string to;
  std::string error;       // omitted when empty
  std::string finishedAt;  // RFC 3339; omitted when zero

  static constexpr auto JsonFields() {
    using common::json::Field;
    using common::json::OmitEmpty;
    return std::tuple(Field("phase", &LastResult::phase), Field("from", &LastResult::from),
                      Field("to", &LastResult::to), Field("error", &LastResult::error, OmitEmpty),
                      Field("finishedAt", &LastResult::finishedAt, OmitEmpty));
  }
};

// The updater's status as GET and POST /api/update answer it.
struct UpdateStatus {
  std::string current;
  std::string latest;
  bool available = false;
  bool autoUpdate = false;
  std::string state = "idle";  // idle, checking, downloading, installing, restarting, error
  int32_t progress = 0;        // percent
  bool enabled = false;
  bool mandatory = false;
  bool installable = false;
  bool knownBad = false;
  std::string downloadUrl;
  std::string notes;
  int32_t devicesBusy = 0;  // running vesk processes
  std::string error;
  std::string lastCheckAt;  // RFC 3339; empty until the first check
  std::optional<LastResult> lastResult;

  static constexpr auto JsonFields() {
    using common::json::Field;
    using common::json::OmitEmpty;
    using S = UpdateStatus;
    return std::tuple(
        Field("current", &S::current), Field("latest", &S::latest),
        Field("available", &S::available), Field("auto", &S::autoUpdate), Field("state", &S::state),
        Field("progress", &S::progress), Field("enabled", &S::enabled),
        Field("mandatory", &S::mandatory), Field("installable", &S::installable),
        Field("knownBad", &S::knownBad), Field("downloadUrl", &S::downloadUrl, OmitEmpty),
        Field("notes", &S::notes, OmitEmpty), Field("devicesBusy", &S::devicesBusy),
        Field("error", &S::error, OmitEmpty), Field("lastCheckAt", &S::lastCheckAt, OmitEmpty),
        Field("lastResult", &S::lastResult, OmitEmpty));
  }
};

// The updater's refusals, matched by identity through any wrapping.
inline const common::Error ErrUpdatesDisabled{"updates are disabled"};
inline const common::Error ErrUpdateInProgress{"update is already in progress"};
inline const common::Error ErrNoUpdate{"no update available"};
inline const common::Error ErrManualInstall{"this build can only be installed manually"};
inline const common::Error ErrDevicesBusy{"devices are in use"};

class UpdateReporter {
 public:
  virtual ~UpdateReporter() = default;
  virtual UpdateStatus Status() = 0;
};

class Updater : public UpdateReporter {
 public:
  // A release check; its failure is answered as CHECK_FAILED.
  virtual common::Result<UpdateStatus> Check(const common::Context& ctx) = 0;
  // Starts the download and install; returns at once.
  virtual common::Status Install(bool force) = 0;
  virtual UpdateStatus SetAutoUpdate(bool on) = 0;
};

}  // namespace kindrel::service::handlers
