#include "common/line_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace common {
namespace {

using std::chrono::milliseconds;

TEST(LineBudget, PassesTheFirstLinesOfEachWindowAndCountsTheRest) {
  struct Case {
    const char* name;
    size_t perWindow;
    size_t whileFlooded;
    std::vector<int> at;  // ms after the start, one line each
    std::vector<bool> admitted;
    size_t leftOut;
  };
  const Case cases[] = {
      {"one a window", 1, 1, {0, 1, 999, 1000, 1001}, {true, false, false, true, false}, 3},
      {"five a window",
       5,
       5,
       {0, 1, 2, 3, 4, 5, 6},
       {true, true, true, true, true, false, false},
       2},
      // A window begins with the first line after the last one ended, not on a fixed grid.
      {"window from the line", 1, 1, {0, 1500, 2400, 2500}, {true, true, false, true}, 1},
      {"quiet", 2, 2, {0, 5000, 10000}, {true, true, true}, 0},
      // A flood that goes on into the next window gets the smaller budget there, and the full
      // one again after a window that left nothing out or a pause of a whole window.
      {"flood goes on",
       2,
       1,
       {0, 1, 2, 1000, 1001, 2000, 3000, 3001, 3002, 5500, 5501},
       {true, true, false, true, false, true, true, true, false, true, true},
       3},
      {"flood after a pause", 2, 1, {0, 1, 2, 2500, 2501}, {true, true, false, true, true}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineBudget budget(c.perWindow, std::chrono::seconds(1), c.whileFlooded);
    const TimePoint start = TimePoint{} + std::chrono::hours(1);
    for (size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ(budget.Admit(start + milliseconds(c.at[i])), c.admitted[i]) << "line " << i;
    }
    EXPECT_EQ(budget.LeftOut(), c.leftOut);
    EXPECT_EQ(budget.TakeLeftOut(), c.leftOut);
    EXPECT_EQ(budget.LeftOut(), 0u);
  }
}

TEST(LineBudget, ResetGivesTheBudgetOfANewOne) {
  LineBudget budget(1, std::chrono::seconds(1), 1);
  const TimePoint start = TimePoint{} + std::chrono::hours(1);
  ASSERT_TRUE(budget.Admit(start));
  ASSERT_FALSE(budget.Admit(start + milliseconds(1)));
  budget.Reset();
  EXPECT_EQ(budget.LeftOut(), 0u);
  EXPECT_TRUE(budget.Admit(start + milliseconds(2)));
}

TEST(LineBudget, WindowEndIsOneWindowAfterTheLineThatOpenedIt) {
  LineBudget budget(2, milliseconds(300));
  const TimePoint start = TimePoint{} + std::chrono::hours(1);
  ASSERT_TRUE(budget.Admit(start));
  ASSERT_TRUE(budget.Admit(start + milliseconds(100)));
  ASSERT_FALSE(budget.Admit(start + milliseconds(200)));
  EXPECT_EQ(budget.WindowEnd(), start + milliseconds(300));
}

}  // namespace
}  // namespace common
