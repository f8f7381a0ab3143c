#include "common/inbox.hpp"

#include <algorithm>
#include <utility>

namespace common {

void Inbox::Post(Setting setting, Command command) {
  std::lock_guard lock(mu_);
  if (!serving_) {
    command();
    return;
  }
  std::erase_if(waiting_, [setting](const waiting& w) { return w.setting == setting; });
  waiting_.push_back({setting, std::move(command)});
  any_.store(true, std::memory_order_release);
}

void Inbox::Apply() {
  if (!any_.load(std::memory_order_relaxed) || !any_.exchange(false, std::memory_order_acquire)) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    running_.swap(waiting_);
  }
  // Outside the lock: a poster never waits for a command to run, and what a command held (a
  // designed filter that was replaced) is freed here.
  for (auto& w : running_) w.command();
  running_.clear();
}

void Inbox::Serve() {
  std::lock_guard lock(mu_);
  serving_ = true;
}

void Inbox::Leave() {
  std::lock_guard lock(mu_);
  for (auto& w : waiting_) w.command();
  waiting_.clear();
  any_.store(false, std::memory_order_relaxed);
  serving_ = false;
}

}  // namespace common
