#include "vesk/internal/client/interrupt.hpp"

#include <utility>

namespace vesk::client {

void Interrupter::Fire() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (wait_) {
    // Ending the context runs the waiters' wake-ups here, under this mutex; they take only
    // their queues' locks, never this one.
    common::CancelFunc cancel = std::move(cancel_);
    wait_.reset();
    cancel();
  }
}

Interrupter::Armed Interrupter::Arm() {
  std::lock_guard lock(mu_);
  if (pending_) {
    pending_ = false;
    return Armed{common::Context(), true};
  }
  if (!wait_) {
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    wait_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  return Armed{*wait_, false};
}

void Interrupter::Consume() {
  std::lock_guard lock(mu_);
  pending_ = false;
}

}  // namespace vesk::client
