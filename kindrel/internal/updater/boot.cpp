#include "kindrel/internal/updater/boot.hpp"

#include "common/format.hpp"
#include "kindrel/internal/updater/release.hpp"
#include "kindrel/internal/updater/state.hpp"

namespace kindrel::updater {

common::Status Boot(const std::string& installDir, const std::string& version) {
  store s(installDir);
  auto loaded = s.load();
  if (!loaded) return common::Fail(loaded.error());
  record r = std::move(*loaded);
  if (r.phase != kPhasePending) return common::Ok();
  if (CleanVersion(version) != CleanVersion(r.to)) {
    r.phase.clear();
    r.files.clear();
    return s.save(r);
  }
  ++r.attempts;
  if (r.attempts > kMaxAttempts) {
    auto rolled = s.rollback(
        common::Sprintf("version %s did not start properly %d times", r.to, kMaxAttempts), r);
    if (!rolled) return common::Fail(rolled.error());
    return common::Fail(ErrRolledBack);
  }
  return s.save(r);
}

}  // namespace kindrel::updater
