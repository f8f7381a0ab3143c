#include "vesk/internal/device/streams/receive/chain_gain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams::receive {
namespace {

TEST(ChainGain, FreshPairIsTheDefaultAgcs) {
  auto pair = NewChainGains();
  EXPECT_NE(pair[0], pair[1]);
  for (auto& g : pair) {
    EXPECT_EQ(g->RxGain(), 1);
    EXPECT_EQ(g->SampleRate(), 48000);
    EXPECT_EQ(g->Block().MinGain(), -40);
    EXPECT_EQ(g->Block().MaxGain(), 120);
  }
}

TEST(ChainGain, ReceiveGainLandsAtOnceAndRefusesWhatIsNotFinite) {
  struct Case {
    const char* name;
    double factor;
    double want;
    const char* log;  // the ERROR line wanted, or nullptr for none
  };
  const Case cases[] = {
      {"set", 2.5, 2.5, nullptr},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 1,
       "AGC:SetRxGain:gain NaN is not finite, keeping 1"},
      {"Inf", std::numeric_limits<double>::infinity(), 1,
       "AGC:SetRxGain:gain +Inf is not finite, keeping 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    auto g = NewChainGains()[0];
    g->SetRxGain(c.factor);
    EXPECT_EQ(g->RxGain(), c.want);  // no ApplyQueued: the extractor reads it straight away
    EXPECT_EQ(cap.Lines().size(), c.log ? 1u : 0u);
    if (c.log) {
      EXPECT_EQ(cap.Messages(c.log).size(), 1u);
    }
  }
}

TEST(ChainGain, SettersReachTheBlockOnlyWhenAppliedAndInOrder) {
  auto g = NewChainGains()[0];
  g->Commands().Serve();  // as the running chain does
  g->SetMinGain(-60);
  g->SetMaxGain(-70);  // limited to one above the minimum set before it
  g->SetSampleRate(96000);
  EXPECT_EQ(g->Block().MaxGain(), 120);
  EXPECT_EQ(g->SampleRate(), 48000);
  g->ApplyQueued();
  EXPECT_EQ(g->Block().MinGain(), -60);
  EXPECT_EQ(g->Block().MaxGain(), -59);
  EXPECT_EQ(g->Block().SampleRate(), 96000);
  EXPECT_EQ(g->SampleRate(), 96000);
  g->ApplyQueued();  // nothing queued: nothing changes
  EXPECT_EQ(g->Block().MaxGain(), -59);
}

TEST(ChainGain, SettersFromAnotherTaskAllArriveInOrder) {
  auto g = NewChainGains()[0];
  g->Commands().Serve();  // as the running chain does
  constexpr int kSteps = 400;
  const auto attackMs = [](int k) { return 1 + 0.25 * k; };  // rising, 1.25..101 (kept at 100)
  std::atomic<bool> posted{false};
  std::jthread handler([&] {
    for (int k = 1; k <= kSteps; ++k) g->SetAttack(attackMs(k));
    posted = true;
  });
  // The audio task's side, applying between its chunks while the handler posts: it never sees
  // an older value after a newer one.
  double last = g->Block().Attack();
  while (!posted) {
    g->ApplyQueued();
    ASSERT_GE(g->Block().Attack(), last);
    last = g->Block().Attack();
  }
  handler.join();
  g->ApplyQueued();
  EXPECT_EQ(g->Block().Attack(), 100);
}

// A stopped receiver's gain takes each setter at once, so nothing waits for a start that may
// never come.
TEST(ChainGain, SettersLandAtOnceWhileNoTaskServes) {
  auto g = NewChainGains()[0];
  g->SetMinGain(-60);
  g->SetSampleRate(96000);
  EXPECT_EQ(g->Block().MinGain(), -60);
  EXPECT_EQ(g->SampleRate(), 96000);
  g->Commands().Serve();
  g->SetMinGain(-50);
  EXPECT_EQ(g->Block().MinGain(), -60);
  g->Commands().Leave();  // what waited runs as the task ends
  EXPECT_EQ(g->Block().MinGain(), -50);
}

}  // namespace
}  // namespace vesk::device::streams::receive
