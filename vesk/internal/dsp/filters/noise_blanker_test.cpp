/*
 * Checks the noise blanker from its derived sizes to its sample-exact output. The signal tests
 * feed a quiet carrier with strong impulses and compare outputs with delayed inputs or zeros,
 * which works because the blanker copies or zeroes samples and never scales them. The setter tests
 * check clamping, refusal, logging and when a change restarts the warm-up. The last test posts
 * changes through an inbox from a second thread while blocks run, then compares the result with a
 * fresh blanker.
 */
#include "vesk/internal/dsp/filters/noise_blanker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "common/inbox.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::filters {
namespace {

using C = std::complex<double>;

// A quiet carrier (|re|, |im| <= 0.01) with impulses of 1.0 at the given samples.
std::vector<C> withImpulses(size_t n, std::initializer_list<size_t> at) {
  std::vector<C> x(n);
  // The larger of |re| and |im| stays between about 0.007 and 0.01, so at the thresholds used here
  // the carrier alone never trips detection, while an impulse of 1.0 stands about a hundred times
  // above it.
  for (size_t k = 0; k < n; ++k) x[k] = std::polar(0.01, 0.05 * k);
  for (size_t k : at) x[k] = {1, 0};
  return x;
}

TEST(NoiseBlanker, SizesAt48k) {
  NoiseBlanker nb(48000, 80, 300, true);
  // 48000 x 0.005 = 240 samples of window; 300 us is 14.4 samples, cut to 14, and half of that is
  // the delay setting of 7.
  EXPECT_EQ(nb.MagnitudeSamples(), 240u);
  EXPECT_EQ(nb.PulseSamples(), 14u);
  EXPECT_EQ(nb.DelaySamples(), 7u);
  NoiseBlanker shortPulse(48000, 80, 10, true);
  // 10 us is 0.48 samples, which floors to 0 and is raised to the minimum of 1; halving that in
  // integers leaves 0.
  EXPECT_EQ(shortPulse.PulseSamples(), 1u);
  EXPECT_EQ(shortPulse.DelaySamples(), 0u);
}

TEST(NoiseBlanker, BlanksPulseWidthAroundTheImpulse) {
  NoiseBlanker nb(48000, 80, 300, true);
  const auto x = withImpulses(3000, {1000, 2000});
  auto y = x;
  nb.Process(y);
  for (size_t t = 0; t < y.size(); ++t) {
    // Zeroing starts at the output index where the impulse enters and lasts 14 samples. That
    // removes inputs 992 to 1005 for the first impulse, which itself would have come out at 1008.
    const bool blanked = (t >= 1000 && t < 1014) || (t >= 2000 && t < 2014);
    if (blanked) {
      ASSERT_EQ(y[t], C(0, 0)) << t;
    } else {
      ASSERT_EQ(y[t], t >= 8 ? x[t - 8] : C(0, 0)) << t;  // delayed by D + 1
    }
  }
}

TEST(NoiseBlanker, WarmupAndShortPulseDelay) {
  // No blanking in the first N = 240 samples after init.
  NoiseBlanker nb(48000, 80, 300, true);
  // The impulse at 100 falls inside the warm-up and the one at 300 after it. The first is still in
  // the window when the second arrives, but adds only 1 to a sum compared with 96.
  const auto x = withImpulses(400, {100, 300});
  auto y = x;
  nb.Process(y);
  EXPECT_EQ(y[108], x[100]);   // passed through, delayed
  EXPECT_EQ(y[300], C(0, 0));  // after warm-up it blanks

  NoiseBlanker one(48000, 80, 10, true);
  // Ten samples stay within the warm-up, so this shows the delay alone: even with a delay setting
  // of 0, the output lags by one sample.
  auto z = withImpulses(10, {});
  const auto in = z;
  one.Process(z);
  EXPECT_EQ(z[0], C(0, 0));
  for (size_t k = 1; k < z.size(); ++k) EXPECT_EQ(z[k], in[k - 1]);
}

TEST(NoiseBlanker, SplitInvariantAndDisabledIsTransparent) {
  std::mt19937 rng(8);
  std::vector<C> x = withImpulses(20000, {});
  for (int i = 0; i < 40; ++i)
    x[std::uniform_int_distribution<size_t>(0, x.size() - 1)(rng)] = {0, -2};
  NoiseBlanker whole(48000, 60, 200, true), split(48000, 60, 200, true);
  auto a = x, b = x;
  whole.Process(a);
  for (size_t pos = 0; pos < b.size();) {
    const size_t n =
        std::min<size_t>(std::uniform_int_distribution<int>(0, 700)(rng), b.size() - pos);
    split.Process(std::span<C>(b).subspan(pos, n));
    pos += n;
  }
  EXPECT_EQ(a, b);
  // Guards against a pass in which both blankers left the signal untouched.
  EXPECT_NE(a, x);

  NoiseBlanker off(48000, 80, 300, false);
  auto c = x;
  off.Process(c);
  // Disabled means no delay either: the samples come back at their own positions.
  EXPECT_EQ(c, x);
}

TEST(NoiseBlanker, SetterTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(NoiseBlanker&)> set;
    double threshold, pulse;
    uint64_t magnitudeSamples;
    std::vector<const char*> logs;
  };
  const Case cases[] = {
      {"threshold high",
       [](NoiseBlanker& n) { n.SetParams(150, 300); },
       100,
       300,
       240,
       {"NoiseBlanker:SetParams:threshold 150 is out of range 1-100, clamped to 100"}},
      {"both out",
       [](NoiseBlanker& n) { n.SetParams(0.5, 500); },
       1,
       300,
       240,
       {"NoiseBlanker:SetParams:threshold 0.5 is out of range 1-100, clamped to 1",
        "NoiseBlanker:SetParams:pulse width 500 is out of range 1-300, clamped to 300"}},
      {"NaN",
       [nan](NoiseBlanker& n) { n.SetParams(nan, 20); },
       80,
       300,
       240,
       {"NoiseBlanker:SetParams:threshold NaN and pulse width 20 must be finite, keeping 80 and "
        "300"}},
      {"fine", [](NoiseBlanker& n) { n.SetParams(50, 100); }, 50, 100, 240, {}},
      {"rate", [](NoiseBlanker& n) { n.SetSampleRate(96000); }, 80, 300, 480, {}},
      {"rate 0",
       [](NoiseBlanker& n) { n.SetSampleRate(0); },
       80,
       300,
       240,
       {"NoiseBlanker:SetSampleRate:sample rate 0 is not usable, keeping 48000"}},
      {"rate NaN",
       [nan](NoiseBlanker& n) { n.SetSampleRate(nan); },
       80,
       300,
       240,
       {"NoiseBlanker:SetSampleRate:sample rate NaN is not usable, keeping 48000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    // Each row starts from the same settings, so an expected 80, 300 or 240 in a refused row means
    // that nothing changed.
    NoiseBlanker nb(48000, 80, 300, false);
    c.set(nb);
    EXPECT_EQ(nb.Threshold(), c.threshold);
    EXPECT_EQ(nb.PulseWidth(), c.pulse);
    EXPECT_EQ(nb.MagnitudeSamples(), c.magnitudeSamples);
    // The total rules out extra errors, and the loop below then finds each expected message
    // exactly once.
    EXPECT_EQ(cap.Count("[ERROR]"), c.logs.size());
    for (const char* line : c.logs) EXPECT_EQ(cap.Messages(line).size(), 1u) << line;
  }
}

TEST(NoiseBlanker, EqualParamsDoNotRestart) {
  NoiseBlanker nb(48000, 80, 300, true);
  // 500 samples use up the 240 of warm-up, so a later blanked impulse at index 10 proves that no
  // restart took place.
  auto warm = withImpulses(500, {});
  nb.Process(warm);
  nb.SetParams(80, 300);    // unchanged: no new warm-up
  nb.SetSampleRate(48000);  // unchanged
  auto x = withImpulses(100, {10});
  nb.Process(x);
  EXPECT_EQ(x[10], C(0, 0));
  nb.SetParams(81, 300);  // changed: warm-up again, the impulse passes
  auto y = withImpulses(100, {10});
  const auto in = y;
  nb.Process(y);
  // Index 18 is the impulse at 10 plus the delay of 8 samples.
  EXPECT_EQ(y[18], in[10]);
}

// Changes posted from another task into the owner's inbox while blocks run (as the bank's
// setters post them).
TEST(NoiseBlanker, ChangesFromAnotherTaskWhileBlocksRunEndOnTheLast) {
  NoiseBlanker nb(48000, 80, 300, true);
  common::Inbox inbox;
  // Served before the setter thread starts, so that its posts wait for Apply here instead of
  // touching the blanker during Process.
  inbox.Serve();
  std::atomic<bool> done{false};
  std::jthread setter([&] {
    const auto post = [&](common::Inbox::Setting s, std::function<void()> c) {
      inbox.Post(s, std::move(c));
    };
    for (int k = 0; k < 1000; ++k) {
      // Alternating rates make the window switch between 480 and 240 samples, so restarts with
      // different buffer sizes fall between running blocks.
      post(1, [&nb, k] { nb.SetSampleRate(k % 2 == 0 ? 96000 : 48000); });
      post(2, [&nb, k] { nb.SetParams(10 + k % 50, 20 + k % 200); });
      post(3, [&nb, k] { nb.SetEnable(k % 3 != 0); });
    }
    // The final values match those of the fresh blanker below, whichever of the earlier changes
    // were applied.
    post(1, [&nb] { nb.SetSampleRate(48000); });
    post(2, [&nb] { nb.SetParams(80, 300); });
    post(3, [&nb] { nb.SetEnable(true); });
    done = true;
  });
  const auto busy = withImpulses(200, {50});
  while (!done) {
    inbox.Apply();
    auto b = busy;
    nb.Process(b);
  }
  // Joining first ensures that no post arrives once the inbox is no longer served. The loop may
  // end with the last commands still waiting, so the comparison relies on Leave not dropping them.
  setter.join();
  inbox.Leave();
  // It runs on the last values: past its 5 ms window (240 samples, more than the delay) nothing
  // of the blocks before is left, and it blanks as a new blanker would.
  NoiseBlanker fresh(48000, 80, 300, true);
  auto want = withImpulses(3000, {1000, 2000});
  auto got = want;
  fresh.Process(want);
  for (size_t pos = 0; pos < got.size(); pos += 200) {
    nb.Process(std::span<C>(got).subspan(pos, 200));
  }
  EXPECT_EQ(std::vector<C>(got.begin() + 240, got.end()),
            std::vector<C>(want.begin() + 240, want.end()));
}

}  // namespace
}  // namespace vesk::dsp::filters
