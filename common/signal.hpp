#pragma once
// A context that ends when the process receives SIGINT, SIGTERM or SIGHUP, and the process-wide
// rule that a closed socket or pipe gives an error instead of killing the process with SIGPIPE. One
// SignalContext at a time; it owns the thread that watches for the signals and restores the
// previous handlers when it ends. Thread-safe.

#include <atomic>
#include <thread>

#include "common/context.hpp"

namespace common {

void IgnoreSigpipe();

class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  // The signal that ended the context, 0 while none has.
  int Received() const { return received_.load(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int> received_{0};  // guards: the first signal; set by the watcher, read by any task
  int stopFd_ = -1;
  std::jthread watcher_;
};

}  // namespace common
