#include "kindrel/logs/limited.hpp"

namespace kindrel::logs {

bool Limited::admit(size_t& skipped) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    ++skipped_;
    return false;
  }
  next_ = now + every_;
  skipped = skipped_;
  skipped_ = 0;
  return true;
}

}  // namespace kindrel::logs
