#pragma once
// The inbox of a task that owns signal blocks. Other tasks post the commands that change those
// blocks; the task runs them in order between two chunks, so a chunk never sees half a change,
// the blocks need no lock of their own and the samples never wait for a command. While no task
// serves the inbox (its receiver is stopped) a command runs at once on the task that posts it,
// under the inbox's lock, so nothing waits there for a task that may never come.
// Each command names the setting it changes: a newer command for the same setting takes the
// place of the one still waiting, and runs after the others that wait. What waits for a slow
// task is so at most one command per setting.
// Thread-safety: Post from any task; Apply by the serving task only; Serve and Leave by the
// task's owner, around the task's life (Leave once it no longer applies). A command must not
// post into its own inbox.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace common {

class Inbox {
 public:
  using Setting = uint64_t;
  using Command = std::function<void()>;

  void Post(Setting setting, Command command);
  // The waiting commands, oldest first; one atomic load when none waits.
  void Apply();
  // From now on commands wait for Apply.
  void Serve();
  // Runs what still waits; from now on commands run at once.
  void Leave();

 private:
  struct waiting {
    Setting setting;
    Command command;
  };

  std::mutex mu_;  // guards: waiting_, serving_; held while a command runs on its poster
  std::vector<waiting> waiting_;
  bool serving_ = false;
  std::atomic<bool> any_{false};  // guards: whether a command waits, so Apply skips mu_ when none
  std::vector<waiting> running_;  // Apply's own
};

}  // namespace common
