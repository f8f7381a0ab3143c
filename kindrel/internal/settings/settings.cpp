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
namespace {

// A settings file far beyond any real one is not read into memory.
constexpr size_t kMaxFileSize = 16 << 20;  // bytes

}  // namespace

Settings::Settings(std::string path) : path_(std::move(path)) {}

Settings::readResult Settings::readSettings() {
  readResult out;
  struct stat info {};
  auto fd = common::OpenRegularFile(path_, info);
  if (!fd) {
    logs::Errorf("failed to read settings file: %s",
                 common::Sprintf("open %s: %v", path_, fd.error()));
    return out;
  }
  auto text = common::ReadAtMost(*fd, kMaxFileSize);
  ::close(*fd);
  if (!text) {
    logs::Errorf("failed to read settings file: %s",
                 common::Sprintf("read %s: %v", path_, text.error()));
    return out;
  }
  if (auto st = common::json::DecodeInto(*text, out.file); !st) {
    logs::Errorf("failed to unmarshal Settings file: %v", st.error());
    out.undecodable = true;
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
    // What the file held cannot be read back, so the write would lose it for good.
    std::string bad = path_ + std::string(kBadSuffix);
    if (std::rename(path_.c_str(), bad.c_str()) != 0) {
      logs::Errorf("Settings: keep undecodable file as %v: %v", bad, std::strerror(errno));
    } else {
      logs::Warnf("Settings: undecodable file kept as %v", bad);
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
  writeSettings(read.file, read.undecodable);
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

std::shared_ptr<Settings> NewSettings() {
  auto dir = common::ExecutableDir();
  if (!dir) return std::make_shared<Settings>(std::string(kFileName));
  return std::make_shared<Settings>((std::filesystem::path(*dir) / kFileName).string());
}

}  // namespace kindrel::settings
