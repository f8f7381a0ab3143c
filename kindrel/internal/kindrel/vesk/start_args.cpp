#include "kindrel/internal/kindrel/vesk/start_args.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace kindrel::kindrel::vesk {

common::Result<std::vector<uint8_t>> LoadStartKey() {
  auto path = common::KeyFilePath();
  if (!path) return common::Fail(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) {
    // Created new (O_EXCL): of two services racing here, the second reads the first one's key.
    (void)common::CreateKeyFile(*path);
  }
  return common::ReadKeyFile(*path);
}

}  // namespace kindrel::kindrel::vesk
