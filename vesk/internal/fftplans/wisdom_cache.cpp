/*
 * Reads, replaces, creates and removes named files in one cache folder, and takes a lock there.
 * Functions given a folder go first through openFolder or makeFolder, which hand back a valid
 * descriptor only after checking the folder's owner and mode. Reading and removing use openFolder
 * and take a missing folder as nothing to do; writing and locking use makeFolder, which creates
 * it. No state is kept between calls: the lock lives in the descriptor the caller receives.
 */
#include "vesk/internal/fftplans/wisdom_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/file.hpp"
#include "common/format.hpp"

namespace vesk::fftplans {
namespace {

std::string pathOf(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// Why st cannot be trusted, or empty when it can: it must belong to root or to this process's
// user and be writable by its owner alone.
std::string distrust(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return common::Sprintf("owned by user %d", st.st_uid);
  }
  // Either write bit is enough to refuse: 0664 & 0022 leaves 0020, while 0644 & 0022 leaves 0. The
  // 07777 mask drops the file type bits, so the message shows 0664 and not 100664.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return common::Sprintf("mode %04o lets others write it", st.st_mode & 07777);
  }
  return {};
}

common::Error untrusted(const std::string& path, const std::string& why) {
  return common::WrapWith(common::Sprintf("%s: not trusted: %s", path, why), ErrUntrusted);
}

// Puts the path and the system's text in the message and wraps the system error itself, so callers
// can still test for its code.
common::Error failed(const std::string& path, int err) {
  return common::WrapWith(common::Sprintf("%s: %s", path, common::SystemError(err).Message()),
                          common::SystemError(err));
}

// The folder, opened without following a link, when it exists and is trusted; an empty Fd when
// it does not exist.
common::Result<common::Fd> openFolder(const std::string& dir) {
  common::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return common::Fd();
    // With O_DIRECTORY, O_NOFOLLOW refuses a link (and anything but a folder) with ENOTDIR.
    if (errno == ENOTDIR || errno == ELOOP) {
      return common::Fail(untrusted(dir, "not a folder, or a symbolic link"));
    }
    return common::Fail(failed(dir, errno));
  }
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very folder that later openat
  // calls use, even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return common::Fail(failed(dir, errno));
  if (auto why = distrust(st); !why.empty()) return common::Fail(untrusted(dir, why));
  return fd;
}

// The folder, made (0755) when missing, and trusted.
common::Result<common::Fd> makeFolder(const std::string& dir) {
  // EEXIST is not yet success: whatever already has the name, folder or not, is judged by
  // openFolder. An existing folder keeps its mode.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return common::Fail(failed(dir, errno));
  auto fd = openFolder(dir);
  // The folder can vanish between mkdir and open. Turning the empty Fd into ENOENT lets callers
  // use the descriptor without testing Valid().
  if (fd && !fd->Valid()) return common::Fail(failed(dir, ENOENT));
  return fd;
}

}  // namespace

common::Result<std::string> WisdomDir() {
  if (const char* env = std::getenv(std::string(kWisdomDirEnv).c_str()); env && *env) {
    return std::string(env);
  }
  auto dir = common::ExecutableDir();
  if (!dir) {
    return common::Fail(
        common::Sprintf("wisdom folder: cannot find the program's folder: %v", dir.error()));
  }
  return pathOf(*dir, kWisdomDirName);
}

common::Result<std::string> ReadWisdom(const std::string& dir, std::string_view name) {
  // The folder stays open throughout, because the file is looked up relative to its descriptor and
  // not through dir again.
  auto folder = openFolder(dir);
  if (!folder) return common::Fail(folder.error());
  if (!folder->Valid()) return std::string();
  const std::string path = pathOf(dir, name);
  // O_NONBLOCK: a FIFO in its place must not hold the read up.
  common::Fd fd(::openat(folder->Get(), std::string(name).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::string();
    // Without O_DIRECTORY a link is reported as ELOOP, so ENOTDIR needs no case here as it does in
    // openFolder.
    if (errno == ELOOP) return common::Fail(untrusted(path, "a symbolic link"));
    return common::Fail(failed(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return common::Fail(failed(path, errno));
  // A FIFO opens at once for reading with O_NONBLOCK, so it gets this far and is refused before
  // any read.
  if (!S_ISREG(st.st_mode)) return common::Fail(untrusted(path, "not a regular file"));
  if (auto why = distrust(st); !why.empty()) return common::Fail(untrusted(path, why));
  auto text = common::ReadAtMost(fd.Get(), kMaxWisdomBytes);
  if (!text) return common::Fail(common::Wrap(path, text.error()));
  return text;
}

common::Status WriteWisdom(const std::string& dir, std::string_view name,
                           const std::string& wisdom) {
  auto folder = makeFolder(dir);
  if (!folder) return common::Fail(folder.error());
  return common::ReplaceFile(pathOf(dir, name), wisdom, 0644);
}

// A file left from an earlier run is emptied by O_TRUNC and keeps its old mode; 0644 applies only
// to a new one.
common::Result<common::Fd> CreatePlanned(const std::string& dir, std::string_view name) {
  auto folder = makeFolder(dir);
  if (!folder) return common::Fail(folder.error());
  common::Fd fd(::openat(folder->Get(), std::string(name).c_str(),
                         O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd.Valid()) return common::Fail(failed(pathOf(dir, name), errno));
  return fd;
}

common::Status RemovePlanned(const std::string& dir, std::string_view name) {
  auto folder = openFolder(dir);
  if (!folder) return common::Fail(folder.error());
  // Opening without creating keeps a removal from making a folder just to find it empty.
  if (!folder->Valid()) return {};
  if (::unlinkat(folder->Get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return common::Fail(failed(pathOf(dir, name), errno));
  }
  return {};
}

// There are three outcomes: a valid Fd holds the lock, an empty one means it is taken, and an
// error means it could not be tried. flock belongs to the open file, so a second call in the same
// process opens anew and is refused too.
common::Result<common::Fd> TryLockPlanning(const std::string& dir) {
  auto folder = makeFolder(dir);
  if (!folder) return common::Fail(folder.error());
  const std::string path = pathOf(dir, kPlannerLockFile);
  common::Fd fd(::openat(folder->Get(), std::string(kPlannerLockFile).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd.Valid()) return common::Fail(failed(path, errno));
  // LOCK_NB returns at once instead of waiting; only a call interrupted by a signal is tried
  // again.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return common::Fd();
    if (errno != EINTR) return common::Fail(failed(path, errno));
  }
  return fd;
}

}  // namespace vesk::fftplans
