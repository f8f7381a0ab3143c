/*
 * Opens and reads regular files with a size limit, and replaces files through a temporary one.
 * ReadRegularFile chains OpenRegularFile and ReadAtMost and puts the path before their bare
 * reasons. ReplaceFile and IsReplaceLeftover must agree on how temporary files are named.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "common/format.hpp"

namespace common {

Result<Fd> OpenRegularFile(const std::string& path, struct stat& info, FollowLinks follow) {
  // O_NONBLOCK: opening a FIFO that has no writer would wait for one.
  const int noFollow = follow == FollowLinks::kNo ? O_NOFOLLOW : 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
  if (!fd.Valid() && noFollow != 0 && errno == ELOOP) return Fail(ErrNotRegularFile);
  if (!fd.Valid()) return Fail(SystemError(errno));
  if (::fstat(fd.Get(), &info) != 0) return Fail(SystemError(errno));
  // Checked on the open descriptor, not the path, so the file examined is the file read.
  if (!S_ISREG(info.st_mode)) return Fail(ErrNotRegularFile);
  // O_NONBLOCK was needed only for the open; the caller gets a blocking descriptor.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(SystemError(errno));
  }
  return fd;
}

Result<std::string> ReadAtMost(int fd, size_t limit) {
  std::string content;
  char buf[8192];
  for (;;) {
    Result<size_t> n = ReadFull(fd, buf);
    if (!n) return Fail(n.error());
    // content never exceeds limit, so the subtraction cannot wrap. With limit 19999 and a
    // 20000-byte file, two pieces of 8192 leave room for 3615, and the last piece of 3616 fails.
    if (*n > limit - content.size()) return Fail(Sprintf("larger than %d bytes", limit));
    content.append(buf, *n);
    // A short count means the end; a file of exactly 8192 bytes takes one more read, which returns
    // 0.
    if (*n < sizeof buf) return content;
  }
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit, FollowLinks follow) {
  struct stat info {};
  Result<Fd> fd = OpenRegularFile(path, info, follow);
  if (!fd) return Fail(WrapWith(Sprintf("open %s: %s", path, fd.error().Message()), fd.error()));
  Result<std::string> content = ReadAtMost(fd->Get(), limit);
  if (!content) {
    return Fail(WrapWith(Sprintf("read %s: %s", path, content.error().Message()), content.error()));
  }
  return content;
}

Status ReplaceFile(const std::string& target, const std::string& bytes, mode_t mode) {
  std::string tmp = target + ".XXXXXX";
  // mkstemp writes the chosen letters into tmp, which names the real file from here on.
  Fd fd(::mkstemp(tmp.data()));
  if (!fd.Valid()) return Fail(SystemError("create " + tmp, errno));
  // Callers build err from errno before this runs, so the close and unlink cannot change the
  // reason reported.
  auto fail = [&](std::string_view step, const Error& err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(Sprintf("%s %s: %s", step, tmp, err.Message()));
  };
  if (auto st = WriteAll(fd.Get(), bytes); !st) return fail("write", st.error());
  if (::fchmod(fd.Get(), mode) != 0) return fail("chmod", SystemError(errno));
  // Synced before the rename, so that a crash cannot leave target naming content that never
  // reached the disk.
  if (::fsync(fd.Get()) != 0) return fail("sync", SystemError(errno));
  if (auto st = fd.Close(); !st) return fail("close", st.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", SystemError(errno));
  return Ok();
}

bool IsReplaceLeftover(std::string_view target, std::string_view name) {
  // mkstemp's pattern: the target's name, a dot and six letters or digits.
  constexpr size_t kRandom = 6;
  // The size test comes first and keeps name[target.size()] in range: for target "key", only names
  // of 3 + 1 + 6 = 10 characters go on.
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
