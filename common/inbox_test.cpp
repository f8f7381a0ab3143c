#include "common/inbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace common {
namespace {

// Each command appends its text to what the owner has seen.
struct owner {
  Inbox inbox;
  std::string seen;
  void post(Inbox::Setting s, std::string text) {
    inbox.Post(s, [this, text] { seen += text; });
  }
};

TEST(Inbox, RunsAtOnceUnlessServedAndThenInOrderAtApply) {
  owner o;
  o.post(1, "a");
  EXPECT_EQ(o.seen, "a");
  o.inbox.Serve();
  o.post(1, "b");
  o.post(2, "c");
  EXPECT_EQ(o.seen, "a");
  o.inbox.Apply();
  EXPECT_EQ(o.seen, "abc");
  o.inbox.Apply();
  EXPECT_EQ(o.seen, "abc");
  o.post(3, "d");
  o.inbox.Leave();
  EXPECT_EQ(o.seen, "abcd");
  o.post(3, "e");
  EXPECT_EQ(o.seen, "abcde");
}

TEST(Inbox, ANewerCommandForASettingReplacesTheWaitingOneAndRunsLast) {
  owner o;
  o.inbox.Serve();
  for (int k = 0; k < 1000; ++k) {
    o.post(1, "x");
    o.post(2, "y");
  }
  o.post(1, "z");
  o.inbox.Apply();
  EXPECT_EQ(o.seen, "yz");
}

// Commands posted while the owner applies between its chunks all arrive, in order: once the
// poster is done, the owner has run its last word.
TEST(Inbox, CommandsFromAnotherTaskEndOnTheLast) {
  Inbox inbox;
  int value = 0;  // the owner's
  inbox.Serve();
  std::atomic<bool> done{false};
  std::jthread poster([&] {
    for (int k = 1; k <= 10000; ++k) inbox.Post(1, [&value, k] { value = k; });
    done = true;
  });
  int last = 0;
  bool ordered = true;
  while (!done) {
    inbox.Apply();
    ordered = ordered && value >= last;
    last = value;
  }
  poster.join();
  inbox.Apply();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(value, 10000);
}

}  // namespace
}  // namespace common
