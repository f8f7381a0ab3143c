/*
 * Checks which items a SettingQueue accepts and in what order it gives them back. A table of steps
 * is played through TrySend and Post into a new queue per case, and drain then empties it without
 * waiting. The other tests cover the upper bound, closing, and a Recv that waits on another
 * thread.
 */
#include "common/setting_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

std::vector<std::string> drain(SettingQueue<std::string>& q) {
  std::vector<std::string> out;
  while (auto item = q.TryRecv()) out.push_back(*item);
  return out;
}

// Each step is "item" (of no setting) or "item@setting".
TEST(SettingQueue, ASettingsNewestItemTakesTheOldOnesPlaceOnlyWhenFull) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<std::string> steps;
    std::vector<bool> accepted;
    std::vector<std::string> order;
  };
  // In the third case run has two items waiting, and the later one (stop) gives way, so the first
  // start stays. In the last, osc1 goes beyond the capacity of 2, osc2 replaces it, and c is
  // refused.
  const Case cases[] = {
      {"room: everything waits its turn",
       4,
       {"stop@run", "start@run", "a"},
       {true, true, true},
       {"stop", "start", "a"}},
      {"full: a new item of no setting is dropped",
       2,
       {"a", "b", "c"},
       {true, true, false},
       {"a", "b"}},
      {"full: the newest of its setting gives way, the new one goes last",
       3,
       {"start@run", "stop@run", "a", "start@run"},
       {true, true, true, true},
       {"start", "a", "start"}},
      {"full with none of its setting: a place beyond",
       2,
       {"a", "b", "osc1@osc 0", "osc2@osc 0", "c"},
       {true, true, true, true, false},
       {"a", "b", "osc2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingQueue<std::string> q(c.capacity);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const std::string& step = c.steps[i];
      // Without an '@' this is npos, and substr(0, npos) gives the whole step as the item.
      const size_t at = step.find('@');
      const std::string item = step.substr(0, at);
      const bool ok = at == std::string::npos ? q.TrySend(item) : q.Post(step.substr(at + 1), item);
      EXPECT_EQ(ok, c.accepted[i]) << step;
    }
    EXPECT_EQ(drain(q), c.order);
  }
}

TEST(SettingQueue, SettingPlacesAreBoundedAndAClosedQueueTakesNothing) {
  SettingQueue<std::string> q(1, 3);
  ASSERT_TRUE(q.TrySend("a"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Post("setting " + std::to_string(i), "s"));
  // 1 + 3 = 4 items wait, so a new setting finds no place, while setting 0 can still replace its
  // own item.
  EXPECT_FALSE(q.Post("one more", "s"));
  EXPECT_TRUE(q.Post("setting 0", "newest"));
  EXPECT_EQ(q.Len(), 4u);
  q.Close();
  // Setting 1 still has an item to replace, so only the closing can refuse this.
  EXPECT_FALSE(q.Post("setting 1", "late"));
  EXPECT_FALSE(q.TrySend("late"));
  // What waited is still delivered, then the queue says it is closed.
  EXPECT_EQ(drain(q).back(), "newest");
  auto end = q.Recv(Context());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrClosed));
}

TEST(SettingQueue, RecvWaitsForAnItemOrTheContext) {
  SettingQueue<std::string> q(1);
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread sender([&] { EXPECT_TRUE(q.Post("run", "start")); });
  auto got = q.Recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "start");
  std::jthread canceller([&cancel] { cancel(); });
  // The one item is already taken, so only the cancelation can end this wait, whether it comes
  // before or during it.
  EXPECT_FALSE(q.Recv(ctx));
}

}  // namespace
}  // namespace common
