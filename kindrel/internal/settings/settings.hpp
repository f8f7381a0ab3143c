#pragma once
// settings.json beside the executable: the last location, the blocked and banned devices and
// the automatic-update switch. Nothing is cached: every read goes to the disk, every change
// reads the file, changes one part and writes the whole file back, all under the write lock, so
// two changes made at once never undo each other. A write replaces the file whole (a new file
// synced and renamed over it), so a reader or the next start never sees a cut file. A file that
// exists but cannot be read (larger than the read cap, not JSON, not a regular file) is kept as
// settings.json.bad before the first write replaces it; when it cannot be moved aside it is left
// alone and the change is not written. A file that does not exist yet gives the defaults and one
// INFO line. Failures are logged, never returned.
// Thread-safe: all public methods.

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kindrel/internal/models/settings_file.hpp"

namespace kindrel::settings {

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kBadSuffix = ".bad";
// A settings file far beyond any real one is not read into memory.
inline constexpr size_t kMaxFileSize = 16 << 20;  // bytes

class Settings final : public models::DevicesStore,
                       public models::LocationStore,
                       public models::AutoStore {
 public:
  explicit Settings(std::string path);

  models::Location GetLocation() override;
  std::vector<models::LockableDevice> GetBlockedDevices() override;
  std::vector<models::LockableDevice> GetBannedDevices() override;
  bool AutoUpdate() override;

  void SetNewLocation(const models::Location& location) override;
  void SetBlockedDevices(const std::vector<models::LockableDevice>& devices) override;
  void SetBannedDevices(const std::vector<models::LockableDevice>& devices) override;
  void SetAutoUpdate(bool on) override;

  const std::string& Path() const { return path_; }
  // Removes the temporary files of writes that a crash cut short; for the start, before any
  // change.
  void RemoveLeftovers();

 private:
  struct readResult {
    models::SettingsFile file;
    bool unreadable = false;  // the file exists and was not read whole
  };
  // Takes no lock: the callers hold one.
  readResult readSettings();
  void writeSettings(const models::SettingsFile& file, bool keepOld);
  template <typename Change>
  void change(Change change);

  const std::string path_;
  std::shared_mutex mu_;  // guards: the file at path_
  std::atomic<bool> missingLogged_{false};
};

// The settings of the executable's folder (the current folder when it cannot be found).
std::shared_ptr<Settings> NewSettings();

}  // namespace kindrel::settings
