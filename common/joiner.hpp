#pragma once
// Threads that cannot be joined where they end. A task whose last owner lets go of it from inside
// one of the task's own callbacks runs on the thread that would have to be joined; it hands that
// thread to a Joiner instead, and the joiner's owner joins it later, so no thread is ever let go
// unjoined. The process keeps one for threads whose joiner itself went on such a thread.
// Thread-safe: all operations.

#include <mutex>
#include <thread>
#include <vector>

namespace common {

class Joiner {
 public:
  Joiner() = default;
  // Joins what is left, except the calling thread itself, which goes to ProcessJoiner.
  ~Joiner();
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;

  // Takes a thread that is ending by itself; one not joinable is ignored.
  void Adopt(std::thread thread);
  // Joins every thread handed over so far, except the calling thread itself.
  void Join();

 private:
  std::mutex mu_;  // guards: threads_
  std::vector<std::thread> threads_;
};

// Joined when the process ends, on the thread that ends it.
Joiner& ProcessJoiner();

}  // namespace common
