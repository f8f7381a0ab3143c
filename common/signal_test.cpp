#include "common/signal.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(SignalContext, TerminationEndsTheContext) {
  IgnoreSigpipe();
  EXPECT_EQ(raise(SIGPIPE), 0);  // ignored: the process lives on
  // A hang-up ends the run like the others instead of killing the process.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    SignalContext signals(Context::Background());
    EXPECT_FALSE(signals.Ctx().Done());
    raise(sig);
    EXPECT_TRUE(signals.Ctx().WaitFor(5s));
    EXPECT_EQ(signals.Received(), sig);
    EXPECT_TRUE(Is(signals.Ctx().Err().error(), ErrCanceled));
  }
}

}  // namespace
}  // namespace common
