// The archive readers on arbitrary bytes, each input read both as zip and as tar: whatever the
// bytes, only regular files named as the executables end up in the staging folder, and nothing
// is left there after a failure, nor in /tmp after the process.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/updater/archive.hpp"

namespace {

// The process's folder, /tmp/archive-fuzz-<pid>. A fuzzer kills its target processes now and
// then (time-outs, the end of a run), which leaves no chance to clean up, so each process first
// removes the folders of processes that are gone.
struct scratch {
  std::string root;
  std::string archive;
  std::string staging;
  scratch() {
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    removeLeftOvers(tmp);
    root = (tmp / ("archive-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(root);
    archive = root + "/input";
    staging = root + "/staging";
    if (::mkdir(root.c_str(), 0700) != 0 || ::mkdir(staging.c_str(), 0700) != 0) std::abort();
  }
  ~scratch() { std::filesystem::remove_all(root); }
  static void removeLeftOvers(const std::filesystem::path& tmp) {
    constexpr std::string_view kPrefix = "archive-fuzz-";
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(tmp, error)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const std::string digits = name.substr(kPrefix.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const long pid = std::atol(digits.c_str());
      if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      std::filesystem::remove_all(e.path(), error);
    }
  }
  // Removes what a run staged and checks each file: a managed name, a regular file.
  size_t clear() const {
    size_t count = 0;
    DIR* dir = ::opendir(staging.c_str());
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = staging + "/" + name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) std::abort();
      if (name != "kindrel" && name != "vesk") std::abort();
      ::unlink(path.c_str());
      ++count;
    }
    ::closedir(dir);
    return count;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scratch s;
  std::ofstream(s.archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const kindrel::updater::ExtractLimits limits{1 << 20, 8 << 20};
  for (auto kind : {kindrel::updater::ArchiveKind::Zip, kindrel::updater::ArchiveKind::Tar}) {
    auto staged = kindrel::updater::extract(common::Context(), s.archive, kind, s.staging, limits);
    size_t files = s.clear();
    if (!staged && files != 0) std::abort();
    if (staged && (files != staged->size() || !staged->contains("kindrel"))) std::abort();
  }
  return 0;
}
