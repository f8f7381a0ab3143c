#include "kindrel/internal/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/format.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::config {
namespace {

namespace fs = std::filesystem;

bool isQkfName(const std::string& name) {
  return name.size() >= kExtension.size() && name.ends_with(kExtension);
}

// The ".qkf" files of dir that are not directories, in name order.
common::Result<std::vector<fs::path>> qkfFiles(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    if (isQkfName(it->path().filename().string())) files.push_back(it->path());
  }
  if (ec) return common::Fail(ErrReadingDirectory);
  std::sort(files.begin(), files.end());
  return files;
}

common::Status removeQkf(const std::string& dir, const fs::path& keep) {
  auto files = qkfFiles(dir);
  if (!files) return common::Fail(files.error());
  for (const auto& file : *files) {
    if (!keep.empty() && file == keep) continue;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return common::Fail(common::SystemError("remove " + file.string(), errno));
    }
  }
  return common::Ok();
}

// A credentials file is a few hundred bytes; the limit only stops a wrong file early.
constexpr size_t kMaxFileBytes = 1 << 20;

}  // namespace

common::Result<Config> Read() {
  auto dir = common::ExecutableDir();
  if (!dir) return common::Fail(ErrReadingPath);
  return ReadDir(*dir);
}

common::Result<Config> ReadDir(const std::string& dir) {
  auto files = qkfFiles(dir);
  if (!files) return common::Fail(files.error());
  if (files->size() > 1) return common::Fail(ErrManyFiles);
  if (files->empty()) return common::Fail(ErrNoFiles);
  const std::string path = files->front().string();
  struct stat info {};
  auto fd = common::OpenRegularFile(path, info);
  if (!fd) return common::Fail(ErrReadingFile);
  auto content = common::ReadAtMost(fd->Get(), kMaxFileBytes);
  if (!content) return common::Fail(ErrReadingFile);
  if ((info.st_mode & 077) != 0) {
    // Still used: refusing it would cut the installation off the cloud over a file mode.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    logs::Warnf(
        "config.Read: %s lets other users access it (mode %s) and it holds the API key: "
        "make it the owner's alone (chmod 600)",
        path, mode);
  }
  return Decode(*content);
}

common::Result<Config> Decode(std::string_view content) {
  auto text = common::Base64Decode(content);
  if (!text) return common::Fail(ErrIncorrectFile);
  auto config = common::json::Decode<Config>(*text);
  if (!config) return common::Fail(ErrIncorrectFile);
  // Only a record that decoded is logged, and then without its key: a raw text that fails to
  // decode might carry the key where no blanking would find it.
  Config shown = *config;
  shown.ApiKey.clear();
  if (auto json = common::json::Encode(shown)) logs::Debugf("config.Read: %s", *json);
  return config;
}

common::Status UpdateConfig(const std::string& source, const std::string& installDir) {
  std::error_code ec;
  fs::path abs = fs::absolute(source, ec);
  if (ec) return common::Fail(common::Errorf("absolute %s: %s", source, ec.message()));
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return common::Fail(common::Errorf("config file %s does not exist", abs.string()));
    return common::Fail(common::SystemError("stat " + abs.string(), errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return common::Fail(common::Errorf("config file %s is a directory", abs.string()));
  }
  auto bytes = common::ReadRegularFile(abs.string(), kMaxFileBytes);
  if (!bytes) return common::Fail(bytes.error());
  fs::path target = fs::path(installDir) / kInstalledName;
  // Owner-only whatever the source allowed: the file holds the installation's secret key.
  mode_t mode = st.st_mode & 0700;
  if (auto done = common::ReplaceFile(target.string(), *bytes, mode); !done) return done;
  if (auto removed = removeQkf(installDir, target); !removed) {
    return common::Fail(common::Errorf("could not remove qkf: %w", removed.error()));
  }
  return common::Ok();
}

common::Status DeleteAllQkf(const std::string& dir) { return removeQkf(dir, {}); }

}  // namespace kindrel::config
