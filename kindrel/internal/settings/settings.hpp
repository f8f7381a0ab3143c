#pragma once
// settings.json beside the executable: the last location, the blocked and banned devices and
// the automatic-update switch. Nothing is cached: every read goes to the disk, every change
// reads the file, changes one part and writes the whole file back, all under the lock, so two
// changes made at once never undo each other, and a read waits for a change that runs. A write
// replaces the file whole (a new file synced and renamed over it), so a reader or the next start
// never sees a cut file. One size rule holds both ways: the reader takes at most kMaxFileSize bytes
// and a change whose file would be larger is refused (ErrSettingsTooLarge) and leaves the file as
// it was, so every file written reads back. A file larger than the cap (written by an older
// version) is still read, up to kSalvageFactor times the cap, and counts as a problem; a file that
// cannot be read (larger than that, not JSON, not a regular file) gives the defaults. Either is
// kept as settings.json.bad before the first write replaces it; when it cannot be moved aside it is
// left alone and the change is not written. ReadProblem keeps the first such failure for the local
// page. A file that does not exist yet gives the defaults and one INFO line. Failures are logged;
// the device lists' setters also return them. Thread-safe: all public methods.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "kindrel/internal/models/settings_file.hpp"

namespace kindrel::settings {

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kBadSuffix = ".bad";
// A settings file far beyond any real one is not read into memory, and none is written.
inline constexpr size_t kMaxFileSize = 16 << 20;  // bytes
// How far past the cap an existing file is still read rather than given up.
inline constexpr size_t kSalvageFactor = 4;

class Settings final : public models::DevicesStore,
                       public models::LocationStore,
                       public models::AutoStore {
 public:
  // maxFileSize: the size rule's bound, smaller only in tests.
  explicit Settings(std::string path, size_t maxFileSize = kMaxFileSize);

  models::Location GetLocation() override;
  std::vector<models::LockableDevice> GetBlockedDevices() override;
  std::vector<models::LockableDevice> GetBannedDevices() override;
  bool AutoUpdate() override;

  void SetNewLocation(const models::Location& location) override;
  common::Status SetBlockedDevices(const std::vector<models::LockableDevice>& devices) override;
  common::Status SetBannedDevices(const std::vector<models::LockableDevice>& devices) override;
  void SetAutoUpdate(bool on) override;
  std::string ReadProblem() override;

  const std::string& Path() const { return path_; }
  // Removes the temporary files of writes that a crash cut short; for the start, before any
  // change.
  void RemoveLeftovers();

 private:
  struct readResult {
    models::SettingsFile file;
    bool unreadable = false;  // the file exists and was not read whole
  };
  // Needs mu_.
  readResult readSettings();
  common::Status writeSettings(const models::SettingsFile& file, bool keepOld);
  template <typename Change>
  common::Status change(Change change);
  // Needs mu_.
  void noteProblem(const common::Error& err);

  const std::string path_;
  const size_t maxFileSize_;  // bytes
  std::mutex mu_;  // guards: the file at path_, missingLogged_, readProblem_; every task that reads
                   // or changes a setting meets there
  bool missingLogged_ = false;
  std::string readProblem_;
};

// The settings of the executable's folder (the current folder when it cannot be found).
std::shared_ptr<Settings> NewSettings();

}  // namespace kindrel::settings
