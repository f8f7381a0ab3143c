#include "kindrel/internal/settings/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/file.hpp"
#include "common/json/json.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::settings {
Settings::Settings(std::string path, size_t maxFileSize)
    : path_(std::move(path)), maxFileSize_(maxFileSize) {}

Settings::readResult Settings::readSettings() {
  readResult out;
  // A file past the cap (an older version wrote any size) is still read, up to a bound that
  // keeps memory in reason, so the owner's locks in it are not lost; it is kept as .bad when the
  // first change writes a file within the cap.
  auto text = common::ReadRegularFile(path_, kSalvageFactor * maxFileSize_);
  struct stat seen {};
  if (!text && ::lstat(path_.c_str(), &seen) != 0 && errno == ENOENT) {
    // Normal until the first change creates the file: said once, not on every read.
    if (!std::exchange(missingLogged_, true)) {
      logs::Infof("Settings: %v does not exist yet, defaults are used", path_);
    }
    return out;
  }
  missingLogged_ = false;
  if (!text) {
    logs::Errorf("failed to read settings file: %v", text.error());
    noteProblem(text.error());
    out.unreadable = true;
    return out;
  }
  if (auto st = common::json::DecodeInto(*text, out.file); !st) {
    logs::Errorf("failed to unmarshal Settings file: %v", st.error());
    noteProblem(st.error());
    out.unreadable = true;
    return out;
  }
  if (text->size() > maxFileSize_) {
    auto err = common::Errorf("%v is %d bytes, more than the %d it may hold: what it holds is used",
                              path_, text->size(), maxFileSize_);
    logs::Errorf("failed to read settings file: %v", err);
    noteProblem(err);
    out.unreadable = true;
  }
  return out;
}

void Settings::noteProblem(const common::Error& err) {
  if (readProblem_.empty()) readProblem_ = err.Message();
}

std::string Settings::ReadProblem() {
  std::lock_guard lock(mu_);
  return readProblem_;
}

common::Status Settings::writeSettings(const models::SettingsFile& file, bool keepOld) {
  auto text = common::json::Encode(file);
  if (!text) {
    logs::Errorf("failed to marshal Settings state: %v", text.error());
    return common::Fail(text.error());
  }
  auto failed = [](const common::Error& err) {
    logs::Errorf("Error writing settings file: %s", err.Message());
    return common::Fail(err);
  };
  if (text->size() > maxFileSize_) {
    // The reader would refuse the file and with it everything saved before; the old file stays.
    return failed(common::Errorf("%w (%d bytes, at most %d)", models::ErrSettingsTooLarge,
                                 text->size(), maxFileSize_));
  }
  if (keepOld) {
    // What the file holds could not be read (too large, not JSON, not a file), so the write would
    // lose it for good.
    std::string bad = path_ + std::string(kBadSuffix);
    if (std::rename(path_.c_str(), bad.c_str()) != 0) {
      // Replacing it anyway would lose it; the change stays in memory only.
      return failed(common::Errorf("keep unreadable file as %v: %v", bad, std::strerror(errno)));
    }
    logs::Warnf("Settings: unreadable file kept as %v", bad);
  }
  if (auto st = common::ReplaceFile(path_, *text, 0644); !st) return failed(st.error());
  return common::Ok();
}

template <typename Change>
common::Status Settings::change(Change change) {
  std::lock_guard lock(mu_);
  readResult read = readSettings();
  change(read.file);
  return writeSettings(read.file, read.unreadable);
}

models::Location Settings::GetLocation() {
  std::lock_guard lock(mu_);
  return readSettings().file.location;
}

std::vector<models::LockableDevice> Settings::GetBlockedDevices() {
  std::lock_guard lock(mu_);
  return readSettings().file.BlockedDevices.value_or(std::vector<models::LockableDevice>{});
}

std::vector<models::LockableDevice> Settings::GetBannedDevices() {
  std::lock_guard lock(mu_);
  return readSettings().file.BannedDevices.value_or(std::vector<models::LockableDevice>{});
}

bool Settings::AutoUpdate() {
  std::lock_guard lock(mu_);
  return readSettings().file.AutoUpdate;
}

// The location and the switch have no caller to tell: their failures are logged only.
void Settings::SetNewLocation(const models::Location& location) {
  (void)change([&](models::SettingsFile& f) { f.location = location; });
}

common::Status Settings::SetBlockedDevices(const std::vector<models::LockableDevice>& devices) {
  return change([&](models::SettingsFile& f) { f.BlockedDevices = devices; });
}

common::Status Settings::SetBannedDevices(const std::vector<models::LockableDevice>& devices) {
  return change([&](models::SettingsFile& f) { f.BannedDevices = devices; });
}

void Settings::SetAutoUpdate(bool on) {
  (void)change([&](models::SettingsFile& f) { f.AutoUpdate = on; });
}

void Settings::RemoveLeftovers() {
  std::lock_guard lock(mu_);
  namespace fs = std::filesystem;
  fs::path target(path_);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!common::IsReplaceLeftover(target.filename().string(), entry.path().filename().string())) {
      continue;
    }
    if (fs::remove(entry.path(), ec)) {
      logs::Infof("Settings: removed %v left by an interrupted write", entry.path().string());
    }
  }
}

std::shared_ptr<Settings> NewSettings() {
  auto dir = common::ExecutableDir();
  auto settings = std::make_shared<Settings>(
      dir ? (std::filesystem::path(*dir) / kFileName).string() : std::string(kFileName));
  settings->RemoveLeftovers();
  return settings;
}

}  // namespace kindrel::settings
