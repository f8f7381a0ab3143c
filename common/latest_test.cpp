#include "common/latest.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace common {
namespace {

TEST(Latest, ReadingLeavesTheNewestValueInPlace) {
  Latest<int> latest(3);
  EXPECT_EQ(latest.Get(), 3);
  latest.Set(5);
  latest.Set(7);
  EXPECT_EQ(latest.Get(), 7);
  EXPECT_EQ(latest.Get(), 7);
}

// A reader racing the writer sees whole values, never older than one it saw before.
TEST(Latest, ReadersSeeWholeValuesInWriteOrder) {
  struct Pair {
    int a = 0, b = 0;
  };
  constexpr int kWrites = 20000;
  Latest<std::shared_ptr<const Pair>> latest(std::make_shared<const Pair>());
  std::jthread writer([&] {
    for (int i = 1; i <= kWrites; ++i) latest.Set(std::make_shared<const Pair>(Pair{i, -i}));
  });
  int last = 0;
  while (last < kWrites) {
    const auto p = latest.Get();
    ASSERT_EQ(p->b, -p->a);
    ASSERT_GE(p->a, last);
    last = p->a;
  }
}

}  // namespace
}  // namespace common
