#include "kindrel/internal/settings/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/file.hpp"
#include "common/json/json.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::settings {
Settings::Settings(std::string path) : path_(std::move(path)) {}

Settings::readResult Settings::readSettings() {
  readResult out;
  auto text = common::ReadRegularFile(path_, kMaxFileSize);
  struct stat seen {};
  if (!text && ::lstat(path_.c_str(), &seen) != 0 && errno == ENOENT) {
    // Normal until the first change creates the file: said once, not on every read.
    if (!missingLogged_.exchange(true)) {
      logs::Infof("Settings: %v does not exist yet, defaults are used", path_);
    }
    return out;
  }
  missingLogged_ = false;
  if (!text) {
    logs::Errorf("failed to read settings file: %v", text.error());
    out.unreadable = true;
    return out;
  }
  if (auto st = common::json::DecodeInto(*text, out.file); !st) {
    logs::Errorf("failed to unmarshal Settings file: %v", st.error());
    out.unreadable = true;
  }
  return out;
}

void Settings::writeSettings(const models::SettingsFile& file, bool keepOld) {
  auto text = common::json::Encode(file);
  if (!text) {
    logs::Errorf("failed to marshal Settings state: %v", text.error());
    return;
  }
  if (keepOld) {
    // What the file holds could not be read (too large, not JSON, not a file), so the write would
    // lose it for good.
    std::string bad = path_ + std::string(kBadSuffix);
    if (std::rename(path_.c_str(), bad.c_str()) != 0) {
      logs::Errorf("Settings: keep unreadable file as %v: %v", bad, std::strerror(errno));
      // Replacing it anyway would lose it; the change stays in memory only.
      return;
    } else {
      logs::Warnf("Settings: unreadable file kept as %v", bad);
    }
  }
  if (auto st = common::ReplaceFile(path_, *text, 0644); !st) {
    logs::Errorf("Error writing settings file: %s", st.error().Message());
  }
}

template <typename Change>
void Settings::change(Change change) {
  std::unique_lock lock(mu_);
  readResult read = readSettings();
  change(read.file);
  writeSettings(read.file, read.unreadable);
}

models::Location Settings::GetLocation() {
  std::shared_lock lock(mu_);
  return readSettings().file.location;
}

std::vector<models::LockableDevice> Settings::GetBlockedDevices() {
  std::shared_lock lock(mu_);
  return readSettings().file.BlockedDevices.value_or(std::vector<models::LockableDevice>{});
}

std::vector<models::LockableDevice> Settings::GetBannedDevices() {
  std::shared_lock lock(mu_);
  return readSettings().file.BannedDevices.value_or(std::vector<models::LockableDevice>{});
}

bool Settings::AutoUpdate() {
  std::shared_lock lock(mu_);
  return readSettings().file.AutoUpdate;
}

void Settings::SetNewLocation(const models::Location& location) {
  change([&](models::SettingsFile& f) { f.location = location; });
}

void Settings::SetBlockedDevices(const std::vector<models::LockableDevice>& devices) {
  change([&](models::SettingsFile& f) { f.BlockedDevices = devices; });
}

void Settings::SetBannedDevices(const std::vector<models::LockableDevice>& devices) {
  change([&](models::SettingsFile& f) { f.BannedDevices = devices; });
}

void Settings::SetAutoUpdate(bool on) {
  change([&](models::SettingsFile& f) { f.AutoUpdate = on; });
}

void Settings::RemoveLeftovers() {
  std::unique_lock lock(mu_);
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
