#pragma once
// What the service remembers across restarts besides its credentials, as settings.json holds
// it: the last location, the devices the local user blocked (in blocking order), those the
// cloud banned (sorted by serial) and whether updates install themselves. A list never set is
// written as null, an emptied one as [].
// Thread-safe: a plain value.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/models/location.hpp"
#include "kindrel/internal/models/lockable_device.hpp"

namespace kindrel::models {

struct SettingsFile {
  Location location;
  std::optional<std::vector<LockableDevice>> BlockedDevices;
  std::optional<std::vector<LockableDevice>> BannedDevices;
  bool AutoUpdate = false;

  friend bool operator==(const SettingsFile&, const SettingsFile&) = default;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("location", &SettingsFile::location),
                      Field("blocked_devices", &SettingsFile::BlockedDevices),
                      Field("banned_devices", &SettingsFile::BannedDevices),
                      Field("auto_update", &SettingsFile::AutoUpdate));
  }
};

// A store refuses a change whose file would be larger than it reads back, so what it saved is
// never lost to the size of what came after.
inline const common::Error ErrSettingsTooLarge{"settings file would be too large"};

// The stores that the registry, the location service and the updater keep their state in.
class DevicesStore {
 public:
  virtual ~DevicesStore() = default;
  virtual std::vector<LockableDevice> GetBlockedDevices() = 0;
  virtual std::vector<LockableDevice> GetBannedDevices() = 0;
  // Fails when the list is not saved (ErrSettingsTooLarge among the reasons); the store has
  // logged why.
  virtual common::Status SetBlockedDevices(const std::vector<LockableDevice>& devices) = 0;
  virtual common::Status SetBannedDevices(const std::vector<LockableDevice>& devices) = 0;
  // Why the getters may have given less than was saved: the first read of this run that found
  // a file it could not read; empty while there was none.
  virtual std::string ReadProblem() = 0;
};

class LocationStore {
 public:
  virtual ~LocationStore() = default;
  virtual Location GetLocation() = 0;
  virtual void SetNewLocation(const Location& location) = 0;
};

class AutoStore {
 public:
  virtual ~AutoStore() = default;
  virtual bool AutoUpdate() = 0;
  virtual void SetAutoUpdate(bool on) = 0;
};

}  // namespace kindrel::models
