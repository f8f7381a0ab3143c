// The store's moves of executables: swap, replace, restore, rollback, commit and cleanup.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/format.hpp"
#include "kindrel/internal/updater/release.hpp"
#include "kindrel/internal/updater/state.hpp"

namespace kindrel::updater {
namespace fs = std::filesystem;
namespace {

common::Error sysError() { return common::Error(std::strerror(errno)); }

// rename(2) with its failure as an error; true in missing when the source was not there.
common::Status move(const std::string& from, const std::string& to, bool* missing = nullptr) {
  if (::rename(from.c_str(), to.c_str()) == 0) return common::Ok();
  if (missing) *missing = errno == ENOENT;
  return common::Fail(sysError());
}

}  // namespace

common::Status store::replace(const std::string& name, const std::string& staged) const {
  const std::string target = installed(name);
  const std::string backup = (fs::path(sub(kBackupDir)) / name).string();
  std::error_code ec;
  bool hadOne = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
  if (hadOne) {
    if (auto st = move(target, backup); !st) {
      return common::Fail(common::Errorf("backup %s: %w", name, st.error()));
    }
  }
  if (auto st = move(staged, target); !st) {
    if (hadOne) (void)move(backup, target);
    return common::Fail(common::Errorf("install %s: %w", name, st.error()));
  }
  return common::Ok();
}

common::Status store::restore(const std::vector<std::string>& names) const {
  if (auto st = makeOwnerDir(sub(kFailedDir)); !st) {
    return common::Fail(common::Wrap("create failed dir", st.error()));
  }
  std::vector<std::string> failures;
  for (const std::string& name : names) {
    bool missing = false;
    if (auto st = move(installed(name), (fs::path(sub(kFailedDir)) / name).string(), &missing);
        !st && !missing) {
      failures.push_back(common::Sprintf("move away %s: %v", name, st.error()));
      continue;
    }
    if (auto st = move((fs::path(sub(kBackupDir)) / name).string(), installed(name), &missing);
        !st && !missing) {
      failures.push_back(common::Sprintf("restore %s: %v", name, st.error()));
    }
  }
  if (failures.empty()) return common::Ok();
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "\n") + f;
  return common::Fail(joined);
}

void store::cleanup(const std::vector<std::string_view>& names) const {
  for (std::string_view name : names) {
    std::error_code ec;
    fs::remove_all(sub(name), ec);
  }
}

common::Result<record> store::swap(const std::map<std::string, std::string>& files,
                                   record r) const {
  std::error_code ec;
  fs::remove_all(sub(kBackupDir), ec);
  if (ec) return common::Fail(common::Wrap("clean backup", common::Error(ec.message())));
  if (auto st = makeOwnerDir(sub(kBackupDir)); !st) {
    return common::Fail(common::Wrap("create backup", st.error()));
  }
  // vesk first: until kindrel itself is replaced, a failure leaves a consistent old kindrel.
  std::vector<std::string> replaced;
  const auto& managed = managedFiles();
  for (auto name = managed.rbegin(); name != managed.rend(); ++name) {
    auto staged = files.find(std::string(*name));
    if (staged == files.end()) continue;
    if (auto st = replace(staged->first, staged->second); !st) {
      (void)restore(replaced);
      return common::Fail(st.error());
    }
    replaced.push_back(staged->first);
  }
  r.phase = kPhasePending;
  r.files = replaced;
  r.attempts = 0;
  r.startedAt = now();
  r.finishedAt.clear();
  r.error.clear();
  if (auto st = save(r); !st) {
    (void)restore(replaced);
    return common::Fail(st.error());
  }
  return r;
}

common::Result<record> store::rollback(const std::string& reason, record r) const {
  if (auto st = restore(r.files); !st) {
    return common::Fail(common::Wrap("rollback files", st.error()));
  }
  r.phase = kPhaseRolledBack;
  r.error = reason;
  r.finishedAt = now();
  if (std::find(r.badVersions.begin(), r.badVersions.end(), r.to) == r.badVersions.end()) {
    r.badVersions.push_back(r.to);
  }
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
