#include "common/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace common {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::Close() {
  // Never retried on EINTR: Linux has closed the descriptor already, and a retry could close
  // one that another thread just opened.
  if (fd_ < 0) return Ok();
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Fail(SystemError(errno));
  return Ok();
}

int Fd::Release() { return std::exchange(fd_, -1); }

Result<size_t> ReadFull(int fd, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError(errno));
    // A write that takes nothing and reports nothing would be retried forever.
    if (n == 0) return Fail(SystemError(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace common
