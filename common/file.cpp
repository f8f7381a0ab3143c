#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.hpp"

namespace common {

Result<int> OpenRegularFile(const std::string& path, struct stat& info) {
  // O_NONBLOCK: opening a FIFO that has no writer would wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(std::strerror(errno));
  auto fail = [fd](Error err) {
    ::close(fd);
    return Fail(std::move(err));
  };
  if (::fstat(fd, &info) != 0) return fail(Error(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return fail(ErrNotRegularFile);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(Error(std::strerror(errno)));
  }
  return fd;
}

Result<std::string> ReadAtMost(int fd, size_t limit) {
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) return content;
    if (static_cast<size_t>(n) > limit - content.size()) {
      return Fail(Sprintf("larger than %d bytes", limit));
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace common
