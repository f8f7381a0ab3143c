#pragma once
// The interrupt that lets a switch of transports wake a reader blocked on the old one. Each
// transport embeds one: Interrupt() calls Fire, and NextReader follows the three steps of
// NextFrom below. One Fire yields exactly one ErrInterrupted: it wakes a reader that is already
// waiting, or the next Arm consumes it; several Fires before the next read still yield one.
// Thread-safe: all operations; each holds the mutex only briefly.

#include <mutex>
#include <optional>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"

namespace vesk::client {

class Interrupter {
 public:
  struct Armed {
    // Ends when Fire is called; empty (never ends) when fired is true.
    common::Context wait;
    bool fired = false;
  };

  // Sets pending and ends the current wait signal, waking every reader waiting on it.
  void Fire();
  // A pending Fire is taken at once (fired = true); otherwise the shared wait signal, made on
  // demand, is returned.
  Armed Arm();
  // Clears pending; a reader woken by the wait signal calls it before it returns ErrInterrupted.
  void Consume();

 private:
  std::mutex mu_;  // guards: pending_, wait_, cancel_; the engine's Fire and the one reader
  bool pending_ = false;
  std::optional<common::Context> wait_;
  common::CancelFunc cancel_;
};

// A transport's NextReader over its queue of incoming messages: Arm; if fired, ErrInterrupted at
// once; otherwise wait for a message or the wait signal. A message that is ready is taken even
// when the wake-up came at the same time, and the interrupt then stays pending for the next
// read. A closed queue gives common::ErrClosed once it is drained.
template <typename T>
common::Result<T> NextFrom(Interrupter& interrupter, common::Chan<T>& queue) {
  Interrupter::Armed armed = interrupter.Arm();
  if (armed.fired) return common::Fail(ErrInterrupted);
  common::Result<T> got = queue.Recv(armed.wait);
  if (!got && armed.wait.Done() && !common::Is(got.error(), common::ErrClosed)) {
    interrupter.Consume();
    return common::Fail(ErrInterrupted);
  }
  return got;
}

}  // namespace vesk::client
