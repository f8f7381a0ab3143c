/*
 * Keeps handed-over threads under a mutex and joins them in batches; the calling thread's own
 * handle is put back, and destruction passes it to the process-wide joiner.
 */
#include "common/joiner.hpp"

#include <utility>

namespace common {

Joiner::~Joiner() {
  Join();
  std::lock_guard lock(mu_);
  // Destroying a std::thread that is still joinable would terminate the process.
  for (std::thread& t : threads_) ProcessJoiner().Adopt(std::move(t));
}

void Joiner::Adopt(std::thread thread) {
  if (!thread.joinable()) return;
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(thread));
}

void Joiner::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined outside the lock: a thread that ends may still hand another over.
  std::vector<std::thread> self;
  for (std::thread& t : threads) {
    // A thread that joins itself gets std::system_error from join.
    if (t.get_id() == std::this_thread::get_id()) {
      self.push_back(std::move(t));
    } else {
      t.join();
    }
  }
  std::lock_guard lock(mu_);
  for (std::thread& t : self) threads_.push_back(std::move(t));
}

Joiner& ProcessJoiner() {
  static Joiner joiner;
  return joiner;
}

}  // namespace common
