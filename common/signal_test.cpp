#include "common/signal.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(SignalContext, TerminationEndsTheContext) {
  IgnoreSigpipe();
  EXPECT_EQ(raise(SIGPIPE), 0);  // ignored: the process lives on
  SignalContext signals(Context::Background());
  EXPECT_FALSE(signals.Ctx().Done());
  raise(SIGTERM);
  EXPECT_TRUE(signals.Ctx().WaitFor(5s));
  EXPECT_EQ(signals.Received(), SIGTERM);
  EXPECT_TRUE(Is(signals.Ctx().Err().error(), ErrCanceled));
}

}  // namespace
}  // namespace common
