/*
 * Converts the update record to and from JSON text and keeps it in the work folder below the
 * installation. Saving goes through makeDir, encodeRecord, writeSynced and a rename, in that
 * order, so the existing record is untouched until its replacement is complete. Loading only
 * looks: checkDir, a bounded read, then decodeRecord. Both put the failed step in front of the
 * error.
 */
#include "kindrel/internal/updater/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/format.hpp"

namespace kindrel::updater {
namespace fs = std::filesystem;
namespace {

// The record is small; anything bigger is not one.
constexpr size_t kStateLimit = 1 << 20;  // bytes

// Writes bytes to a new file at path (owner read and write) and syncs it before closing, so the
// rename that follows never exposes a file whose content is not on disk yet.
common::Status writeSynced(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());  // a stray temporary file of an earlier crash
  // The mode counts only at creation, so O_EXCL insists on a new file: one already at path would
  // keep its own mode and links.
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return common::Fail(common::SystemError(errno));
  common::Status st = common::WriteAll(fd.Get(), bytes);
  if (st && ::fsync(fd.Get()) != 0) st = common::Fail(common::SystemError(errno));
  // The file is closed even after a failure, but the first error is the one reported.
  if (common::Status closed = fd.Close(); st && !closed) st = closed;
  if (!st) ::unlink(path.c_str());
  return st;
}

common::Error notOwnFolder(const std::string& path) {
  // The message names the path, while the wrapped error lets callers still test for
  // ErrNotOwnFolder.
  return common::WrapWith(common::Sprintf("%s: %s", path, ErrNotOwnFolder.Message()),
                          ErrNotOwnFolder);
}

// Opens the folder name of the folder at, made first when missing, without following a link,
// and leaves it to the owner alone. mkdir with the final mode: never open to others, not even for
// a moment.
common::Result<common::Fd> ownerFolder(int at, const std::string& name, const std::string& path) {
  // EEXIST proves only that something has the name; the open below decides whether it is a folder.
  if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::Fail(common::SystemError(errno));
  }
  common::Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    // O_NOFOLLOW and O_DIRECTORY turn a link or a plain file into one of these two codes.
    if (errno == ELOOP || errno == ENOTDIR) return common::Fail(notOwnFolder(path));
    return common::Fail(common::SystemError(errno));
  }
  // Narrows a folder that existed before, say from 0755 to 0700. Working on the descriptor changes
  // the very folder that was opened, whatever the name points to by now.
  if (::fchmod(fd.Get(), 0700) != 0) return common::Fail(common::SystemError(errno));
  return fd;
}

// An empty time passes, since the record leaves out keys without a value. The key leads the error,
// as in "finishedAt: ...".
common::Status checkTime(std::string_view key, const std::string& value) {
  if (value.empty()) return common::Ok();
  if (auto t = utils::ParseRFC3339(value); !t) return common::Fail(common::Wrap(key, t.error()));
  return common::Ok();
}

}  // namespace

common::Result<std::string> encodeRecord(const record& r) {
  auto text = common::json::EncodeIndented(r, 2);
  if (!text) return text;
  return *text + "\n";
}

common::Result<record> decodeRecord(std::string_view text) {
  auto r = common::json::Decode<record>(text);
  if (!r) return r;
  // The times are only checked, not rewritten: the record keeps their text as it was read, so
  // encoding it again gives the same values.
  if (auto st = checkTime("startedAt", r->startedAt); !st) return common::Fail(st.error());
  if (auto st = checkTime("finishedAt", r->finishedAt); !st) return common::Fail(st.error());
  return r;
}

store::store(std::string installDir, NowFunc now, ChangeHook beforeChange)
    : installDir_(std::move(installDir)),
      now_(std::move(now)),
      beforeChange_(std::move(beforeChange)) {}

std::string store::installed(std::string_view name) const {
  // name must be relative: joining an absolute path would drop the installation folder. The same
  // holds for sub.
  return (fs::path(installDir_) / name).string();
}

std::string store::workDir() const { return (fs::path(installDir_) / kWorkDir).string(); }

std::string store::sub(std::string_view name) const {
  return (fs::path(workDir()) / name).string();
}

// Trailing zeros of the fraction are dropped: a clock at 21:00 and 250 ms gives "21:00:00.25Z".
std::string store::now() const {
  if (now_) return utils::FormatRFC3339Nano(now_());
  return utils::FormatRFC3339Nano(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

common::Status store::makeDir(std::string_view name) const {
  auto work = ownerFolder(AT_FDCWD, workDir(), workDir());
  if (!work) return common::Fail(work.error());
  if (name.empty()) return common::Ok();
  // Resolved from the open descriptor of the work folder, because O_NOFOLLOW guards only the last
  // part of a path. The full path serves the error message alone.
  auto folder = ownerFolder(work->Get(), std::string(name), sub(name));
  if (!folder) return common::Fail(folder.error());
  return common::Ok();
}

common::Status store::checkDir(std::string_view name) const {
  // The work folder comes first: lstat of a path inside it would pass through a link in its place.
  std::vector<std::string> paths{workDir()};
  if (!name.empty()) paths.push_back(sub(name));
  for (const std::string& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Missing is fine, and with no work folder there is nothing inside it to check. Nothing is
      // created, so a load leaves an installation without updates as it was.
      if (errno == ENOENT) return common::Ok();
      return common::Fail(common::SystemError(errno));
    }
    if (!S_ISDIR(st.st_mode)) return common::Fail(notOwnFolder(path));
  }
  return common::Ok();
}

common::Result<record> store::load() const {
  const std::string path = sub(kStateFile);
  if (auto st = checkDir(); !st) return common::Fail(common::Wrap("read update state", st.error()));
  std::error_code ec;
  // Looks at the name itself, so a dangling link is not taken for a missing record but goes on to
  // the read, which refuses it. Other errors surface there too.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return record{};
  auto text = common::ReadRegularFile(path, kStateLimit, common::FollowLinks::kNo);
  if (!text) return common::Fail(common::Wrap("read update state", text.error()));
  auto r = decodeRecord(*text);
  if (!r) return common::Fail(common::Wrap("decode update state", r.error()));
  return r;
}

common::Status store::save(const record& r) const {
  if (auto st = makeDir(); !st) {
    return common::Fail(common::Wrap("create update dir", st.error()));
  }
  auto text = encodeRecord(r);
  if (!text) return common::Fail(common::Wrap("encode update state", text.error()));
  const std::string temp = sub(kStateTemp);
  if (auto st = writeSynced(temp, *text); !st) {
    return common::Fail(common::Wrap("write update state", st.error()));
  }
  // Calls the member function, which hides the C library's rename here. Both names lie in one
  // folder, so the replacement is a single step; if it fails, the temporary file goes and the old
  // record stays.
  if (auto st = rename(temp, sub(kStateFile)); !st) {
    ::unlink(temp.c_str());
    return common::Fail(common::Wrap("replace update state", st.error()));
  }
  return common::Ok();
}

}  // namespace kindrel::updater
