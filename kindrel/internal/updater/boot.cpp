#include "kindrel/internal/updater/boot.hpp"

#include "common/format.hpp"
#include "kindrel/internal/updater/release.hpp"
#include "kindrel/internal/updater/state.hpp"

namespace kindrel::updater {
namespace {

// Counts one start of the pending version in count; past the allowed starts it rolls back.
// True when it rolled back.
common::Result<bool> countStart(const store& s, record r, int64_t record::*count) {
  ++(r.*count);
  if (r.*count <= kMaxAttempts) {
    if (auto st = s.save(r); !st) return common::Fail(st.error());
    return false;
  }
  auto rolled = s.rollback(
      common::Sprintf("version %s did not start properly %d times", r.to, kMaxAttempts), r);
  if (!rolled) return common::Fail(rolled.error());
  return true;
}

}  // namespace

common::Status Boot(const std::string& installDir, const std::string& version) {
  store s(installDir);
  auto loaded = s.load();
  if (!loaded) return common::Fail(loaded.error());
  record r = std::move(*loaded);
  const bool runsNew = CleanVersion(version) == CleanVersion(r.to);
  if (r.phase == kPhaseSwapping) {
    if (auto undone = s.undoSwap(r); !undone) return common::Fail(undone.error());
    // The cut may have come after the new kindrel was moved in: it gives way to the old one.
    if (runsNew) return common::Fail(ErrRolledBack);
    return common::Ok();
  }
  if (r.phase != kPhasePending) return common::Ok();
  if (!runsNew) {
    r.phase.clear();
    r.files.clear();
    r.added.clear();
    return s.save(r);
  }
  auto rolled = countStart(s, std::move(r), &record::attempts);
  if (!rolled) return common::Fail(rolled.error());
  if (*rolled) return common::Fail(ErrRolledBack);
  return common::Ok();
}

common::Status UnitStart(const std::string& installDir) {
  store s(installDir);
  auto loaded = s.load();
  if (!loaded) return common::Fail(loaded.error());
  if (loaded->phase == kPhaseSwapping) {
    if (auto undone = s.undoSwap(*loaded); !undone) return common::Fail(undone.error());
    return common::Ok();
  }
  if (loaded->phase != kPhasePending) return common::Ok();
  if (auto counted = countStart(s, std::move(*loaded), &record::starts); !counted) {
    return common::Fail(counted.error());
  }
  return common::Ok();
}

}  // namespace kindrel::updater
