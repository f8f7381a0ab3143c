/*
 * Checks a line against the site's budget under a lock, so concurrent callers share one count.
 */
#include "kindrel/logs/limited.hpp"

namespace kindrel::logs {

bool Limited::admit(size_t& skipped) {
  std::lock_guard lock(mu_);
  if (!budget_.Admit(std::chrono::steady_clock::now())) return false;
  skipped = budget_.TakeLeftOut();
  return true;
}

}  // namespace kindrel::logs
