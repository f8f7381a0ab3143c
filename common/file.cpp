#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

Status ReplaceFile(const std::string& target, const std::string& bytes, mode_t mode) {
  std::string tmp = target + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(Sprintf("create %s: %s", tmp, std::strerror(errno)));
  auto fail = [&](std::string_view step, bool open) {
    int err = errno;
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Sprintf("%s %s: %s", step, tmp, std::strerror(err)));
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", true);
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", true);
  if (::fsync(fd) != 0) return fail("sync", true);
  if (::close(fd) != 0) return fail("close", false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", false);
  return Ok();
}

bool IsReplaceLeftover(std::string_view target, std::string_view name) {
  // mkstemp's pattern: the target's name, a dot and six letters or digits.
  constexpr size_t kRandom = 6;
  if (name.size() != target.size() + 1 + kRandom || !name.starts_with(target) ||
      name[target.size()] != '.') {
    return false;
  }
  return std::ranges::all_of(name.substr(target.size() + 1),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

Result<std::string> ExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ec.message());
  return exe.parent_path().string();
}

}  // namespace common
