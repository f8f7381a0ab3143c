// The store's moves of executables: swap, replace, restore, rollback, commit, cleanup and the
// undoing of a swap that a crash cut short. An installed file only ever changes by one rename(2)
// over it, so each name holds a whole executable at every moment; the file it replaces reaches
// backup/ (or failed/) beforehand as a second hard link.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/error.hpp"
#include "common/format.hpp"
#include "kindrel/internal/updater/release.hpp"
#include "kindrel/internal/updater/state.hpp"

namespace kindrel::updater {
namespace fs = std::filesystem;
namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The renames in a folder reach the disk, so a power cut after the record says "pending" cannot
// bring back the old names; a kill alone would not need it.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

common::Status joined(const std::vector<std::string>& failures) {
  if (failures.empty()) return common::Ok();
  std::string text;
  for (const std::string& f : failures) text += (text.empty() ? "" : "\n") + f;
  return common::Fail(text);
}

}  // namespace

common::Status store::rename(const std::string& from, const std::string& to, bool* missing) const {
  if (beforeChange_) beforeChange_(common::Sprintf("rename %s %s", from, to));
  if (::rename(from.c_str(), to.c_str()) == 0) return common::Ok();
  if (missing) *missing = errno == ENOENT;
  return common::Fail(common::SystemError(errno));
}

common::Status store::link(const std::string& from, const std::string& to) const {
  if (beforeChange_) beforeChange_(common::Sprintf("link %s %s", from, to));
  ::unlink(to.c_str());  // left by an earlier attempt
  if (::link(from.c_str(), to.c_str()) == 0) return common::Ok();
  return common::Fail(common::SystemError(errno));
}

common::Status store::saveOrRemove(const std::optional<record>& r) const {
  if (r) return save(*r);
  if (::unlink(sub(kStateFile).c_str()) != 0 && errno != ENOENT)
    return common::Fail(common::SystemError(errno));
  return common::Ok();
}

common::Status store::replace(const std::string& name, const std::string& staged) const {
  if (auto st = rename(staged, installed(name)); !st) {
    return common::Fail(common::Errorf("install %s: %w", name, st.error()));
  }
  return common::Ok();
}

common::Status store::restore(const record& r) const {
  if (auto st = makeDir(kFailedDir); !st) {
    return common::Fail(common::Wrap("create failed dir", st.error()));
  }
  // What is renamed into the installation must come from the backups, not through a link.
  if (auto st = checkDir(kBackupDir); !st) return common::Fail(common::Wrap("backup", st.error()));
  std::vector<std::string> failures;
  for (const std::string& name : r.files) {
    const std::string target = installed(name);
    const std::string backup = (fs::path(sub(kBackupDir)) / name).string();
    const std::string failed = (fs::path(sub(kFailedDir)) / name).string();
    if (contains(r.added, name)) {
      bool missing = false;
      if (auto st = rename(target, failed, &missing); !st && !missing) {
        failures.push_back(common::Sprintf("move away %s: %v", name, st.error()));
      }
      continue;
    }
    if (!exists(backup)) continue;  // put back before a crash
    if (sameFile(backup, target)) {
      ::unlink(backup.c_str());  // the swap ended before it replaced this one
      continue;
    }
    if (exists(target)) {
      if (auto st = link(target, failed); !st) {
        failures.push_back(common::Sprintf("move away %s: %v", name, st.error()));
        continue;
      }
    }
    if (auto st = rename(backup, target); !st) {
      failures.push_back(common::Sprintf("restore %s: %v", name, st.error()));
    }
  }
  syncDir(installDir_);
  return joined(failures);
}

void store::cleanup(const std::vector<std::string_view>& names) const {
  // remove_all takes a link at the end of the path for what it is, but follows one before it.
  if (!checkDir()) return;
  for (std::string_view name : names) {
    std::error_code ec;
    fs::remove_all(sub(name), ec);
  }
}

common::Result<record> store::swap(const std::map<std::string, std::string>& files,
                                   record r) const {
  // What a failure puts back: the record on disk, or none.
  std::optional<record> before;
  if (exists(sub(kStateFile))) {
    if (auto loaded = load()) before = std::move(*loaded);
  }
  if (auto st = checkDir(); !st) return common::Fail(common::Wrap("clean backup", st.error()));
  std::error_code ec;
  fs::remove_all(sub(kBackupDir), ec);
  if (ec) return common::Fail(common::Wrap("clean backup", common::Error(ec.message())));
  if (auto st = makeDir(kBackupDir); !st) {
    return common::Fail(common::Wrap("create backup", st.error()));
  }
  // vesk first: until kindrel itself is replaced, the old kindrel runs and undoes the swap.
  r.files.clear();
  r.added.clear();
  const auto& managed = managedFiles();
  for (auto name = managed.rbegin(); name != managed.rend(); ++name) {
    const std::string n(*name);
    if (!files.contains(n)) continue;
    if (!exists(installed(n))) {
      r.added.push_back(n);
    } else if (auto st = link(installed(n), (fs::path(sub(kBackupDir)) / n).string()); !st) {
      return common::Fail(common::Errorf("backup %s: %w", n, st.error()));
    }
    r.files.push_back(n);
  }
  // From here on a boot after a crash finds the record and the backups it names.
  r.phase = kPhaseSwapping;
  r.attempts = 0;
  r.starts = 0;
  r.startedAt.clear();
  r.finishedAt.clear();
  r.error.clear();
  if (auto st = save(r); !st) return common::Fail(st.error());
  auto undo = [&](const common::Error& err) -> common::Result<record> {
    (void)restore(r);
    (void)saveOrRemove(before);
    return common::Fail(err);
  };
  for (const std::string& name : r.files) {
    if (auto st = replace(name, files.at(name)); !st) return undo(st.error());
  }
  syncDir(installDir_);
  r.phase = kPhasePending;
  r.startedAt = now();
  if (auto st = save(r); !st) return undo(st.error());
  return r;
}

common::Result<record> store::rollback(const std::string& reason, record r) const {
  // Saved before any file moves: a kill during the restore, or before its record is saved,
  // leaves a record that names the bad version and the reason, and that the next start finishes.
  r.phase = kPhaseRollingBack;
  r.error = reason;
  if (!contains(r.badVersions, r.to)) r.badVersions.push_back(r.to);
  if (auto st = save(r); !st) return common::Fail(st.error());
  return finishRollback(std::move(r));
}

common::Result<record> store::finishRollback(record r) const {
  if (auto st = restore(r); !st) {
    return common::Fail(common::Wrap("rollback files", st.error()));
  }
  r.phase = kPhaseRolledBack;
  r.finishedAt = now();
  if (auto st = save(r); !st) return common::Fail(st.error());
  return r;
}

bool store::restoreBegan(const record& r) const {
  return std::any_of(r.files.begin(), r.files.end(), [&](const std::string& name) {
    if (contains(r.added, name)) return !exists(installed(name));
    return !exists((fs::path(sub(kBackupDir)) / name).string());
  });
}

common::Result<record> store::undoSwap(record r) const {
  if (auto st = restore(r); !st) {
    return common::Fail(common::Wrap("undo swap", st.error()));
  }
  r.phase = kPhaseRolledBack;
  r.error = common::Sprintf("the install of version %s was cut short", r.to);
  r.finishedAt = now();
  if (auto st = save(r); !st) return common::Fail(st.error());
  return r;
}

common::Result<record> store::commit(record r) const {
  r.phase = kPhaseCommitted;
  r.finishedAt = now();
  if (auto st = save(r); !st) return common::Fail(st.error());
  cleanup({kBackupDir, kFailedDir});
  return r;
}

}  // namespace kindrel::updater
