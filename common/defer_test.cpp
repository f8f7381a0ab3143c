/*
 * Checks that Defers run last-made first, at the body's end and on an early return.
 */
#include "common/defer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

void steps(bool early, std::string& log) {
  Defer first([&] { log += "1"; });
  Defer second([&] { log += "2"; });
  // Both Defers already exist here, so log becomes "21".
  if (early) return;
  log += "body:";
}

TEST(Defer, RunsInReverseOrderOnEveryWayOut) {
  std::string full, early;
  steps(false, full);
  steps(true, early);
  EXPECT_EQ(full, "body:21");
  EXPECT_EQ(early, "21");
}

}  // namespace
}  // namespace common
