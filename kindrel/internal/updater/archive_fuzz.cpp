// The archive readers on arbitrary bytes, each input read both as zip and as tar: whatever the
// bytes, only regular files named as the executables end up in the staging folder, and nothing
// is left there after a failure.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kindrel/internal/updater/archive.hpp"

namespace {

struct scratch {
  std::string root;
  std::string archive;
  std::string staging;
  scratch() {
    std::string pattern = "/tmp/archive-fuzz-XXXXXX";
    root = ::mkdtemp(pattern.data());
    archive = root + "/input";
    staging = root + "/staging";
    ::mkdir(staging.c_str(), 0700);
  }
  ~scratch() {
    clear();
    ::rmdir(staging.c_str());
    ::unlink(archive.c_str());
    ::rmdir(root.c_str());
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
