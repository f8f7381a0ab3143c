#include "common/line_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace common {
namespace {

using std::chrono::milliseconds;

const TimePoint kStart = TimePoint{} + std::chrono::hours(1);

TEST(LineBudget, PassesAtMostItsLinesInAnyWindowAndCountsTheRest) {
  struct Case {
    const char* name;
    size_t lines;
    std::vector<int> at;  // ms after the start, one line each, in a window of 1000 ms
    std::vector<bool> admitted;
    size_t leftOut;
  };
  const Case cases[] = {
      {"one a window", 1, {0, 1, 999, 1000, 1001}, {true, false, false, true, false}, 3},
      {"three a window",
       3,
       {0, 1, 2, 3, 4, 1000, 1001},
       {true, true, true, false, false, true, true},
       2},
      // The window slides: a line passes once the oldest of the last few is a window old, so
      // no 1000 ms ever hold more than the budget.
      {"sliding",
       2,
       {0, 600, 900, 1000, 1100, 1599, 1600},
       {true, true, false, true, false, false, true},
       3},
      {"quiet", 2, {0, 5000, 10000}, {true, true, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineBudget budget({c.lines, milliseconds(1000)});
    for (size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ(budget.Admit(kStart + milliseconds(c.at[i])), c.admitted[i]) << "line " << i;
    }
    EXPECT_EQ(budget.LeftOut(), c.leftOut);
    EXPECT_EQ(budget.TakeLeftOut(), c.leftOut);
    EXPECT_EQ(budget.LeftOut(), 0u);
  }
}

TEST(LineBudget, NextFreeIsOneWindowAfterTheOldestOfItsLines) {
  LineBudget budget({2, milliseconds(300)});
  EXPECT_EQ(budget.NextFree(), TimePoint::min());
  ASSERT_TRUE(budget.Admit(kStart));
  ASSERT_TRUE(budget.Admit(kStart + milliseconds(100)));
  ASSERT_FALSE(budget.Admit(kStart + milliseconds(200)));
  EXPECT_EQ(budget.NextFree(), kStart + milliseconds(300));
  ASSERT_TRUE(budget.Admit(kStart + milliseconds(300)));
  EXPECT_EQ(budget.NextFree(), kStart + milliseconds(400));
}

TEST(LineBudget, ResetGivesTheBudgetOfANewOne) {
  LineBudget budget({1, std::chrono::seconds(1)});
  ASSERT_TRUE(budget.Admit(kStart));
  ASSERT_FALSE(budget.Admit(kStart + milliseconds(1)));
  budget.Reset();
  EXPECT_EQ(budget.LeftOut(), 0u);
  EXPECT_TRUE(budget.Admit(kStart + milliseconds(2)));
}

}  // namespace
}  // namespace common
