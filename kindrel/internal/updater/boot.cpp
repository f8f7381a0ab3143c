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

// Ends what a kill cut short: a swap is undone, a rollback finished. True when there was one.
common::Result<bool> finishCutShort(const store& s, const record& r) {
  common::Result<record> done;
  if (r.phase == kPhaseSwapping) {
    done = s.undoSwap(r);
  } else if (r.phase == kPhaseRollingBack) {
    done = s.finishRollback(r);
  } else {
    return false;
  }
  if (!done) return common::Fail(done.error());
  return true;
}

}  // namespace

common::Status Boot(const std::string& installDir, const std::string& version) {
  store s(installDir);
  auto loaded = s.load();
  if (!loaded) return common::Fail(loaded.error());
  record r = std::move(*loaded);
  const bool runsNew = CleanVersion(version) == CleanVersion(r.to);
  auto finished = finishCutShort(s, r);
  if (!finished) return common::Fail(finished.error());
  if (*finished) {
    // The new kindrel still ran, so the cut came before the old one was back: it gives way now.
    if (runsNew) return common::Fail(ErrRolledBack);
    return common::Ok();
  }
  if (r.phase != kPhasePending) return common::Ok();
  if (!runsNew) {
    // Another version runs. Its files were put back by a rollback whose record a crash lost,
    // or the update never took effect; only the files tell which.
    if (s.restoreBegan(r)) {
      auto rolled =
          s.rollback(common::Sprintf("the rollback of version %s was cut short", r.to), r);
      if (!rolled) return common::Fail(rolled.error());
      return common::Ok();
    }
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
  auto finished = finishCutShort(s, *loaded);
  if (!finished) return common::Fail(finished.error());
  if (*finished || loaded->phase != kPhasePending) return common::Ok();
  if (auto counted = countStart(s, std::move(*loaded), &record::starts); !counted) {
    return common::Fail(counted.error());
  }
  return common::Ok();
}

}  // namespace kindrel::updater
