#pragma once
// For tests and tools: waits in real time, up to limit, until a state that another task or
// process brings about holds, checking it every few milliseconds.
// Thread-safe: a plain function.

#include <chrono>
#include <functional>
#include <thread>

namespace common {

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace common
