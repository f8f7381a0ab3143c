#include "common/joiner.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "common/chan.hpp"
#include "common/testing.hpp"

namespace common {
namespace {

// A task whose last owner lets go of it from inside its own thread: the thread cannot join
// itself, so it goes to the joiner, and the joiner's owner joins it.
struct SelfEndingTask {
  explicit SelfEndingTask(Joiner& adopter) : joiner(adopter) {}
  ~SelfEndingTask() {
    if (thread.get_id() == std::this_thread::get_id()) {
      joiner.Adopt(std::move(thread));
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  Joiner& joiner;
  std::thread thread;
};

TEST(Joiner, TakesAThreadThatEndedItsOwnOwnerAndJoinsIt) {
  testing::ThreadCheck threads;
  Joiner joiner;
  Chan<bool> dropped(1);
  Chan<bool> go(1);
  {
    auto task = std::make_shared<SelfEndingTask>(joiner);
    std::shared_ptr<SelfEndingTask> last = task;
    task->thread = std::thread([&go, &dropped, owner = std::move(last)]() mutable {
      (void)go.RecvFor(testing::kDeadline);
      owner.reset();  // the last share: the task is destroyed on its own thread
      (void)dropped.TrySend(true);
    });
    task.reset();
    ASSERT_TRUE(go.TrySend(true));
  }
  ASSERT_TRUE(dropped.RecvFor(testing::kDeadline));
  joiner.Join();
  EXPECT_TRUE(threads.Ended());
  // A thread that is not joinable is ignored.
  joiner.Adopt(std::thread());
  joiner.Join();
}

}  // namespace
}  // namespace common
