#include "vesk/internal/device/drivers/pirelZimi/auto_preamp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <vector>

#include "common/testing.hpp"

namespace vesk::device::drivers::pirelZimi {
namespace {

using namespace std::chrono_literals;

// Status words: overloaded ones (bit 15), and quiet ones whose peak lies just above a level, so
// that ceil(-10 - peak) is the raise the level asks for.
constexpr uint16_t kOverA = 0x8001;
constexpr uint16_t kOverB = 0x8002;
constexpr uint16_t kAt20 = 1639;   // -19.996 dB
constexpr uint16_t kAt135 = 3474;  // -13.471 dB
constexpr uint16_t kAt13 = 3672;   // -12.990 dB
constexpr uint16_t kAt12 = 4116;   // -11.998 dB

// The preamp on a manual clock; each reading is a new word and one tick. The loop re-arms its
// timer once it has handled a tick, which tells the test that the tick before is done.
struct Rig {
  Rig() { preamp.Start(ctx); }

  // The word comes once the tick before has been handled, so it belongs to this tick.
  void Reading(uint16_t word) {
    ASSERT_TRUE(clock.AwaitPending(1));
    preamp.SetAdcValue(word);
    clock.Advance(kPreampTick);
  }
  // One window of 21 readings, the first `overloads` overloaded, the rest quiet at `quiet`.
  // Neighbouring readings differ, also across windows, so that each one counts.
  void Window(int overloads, uint16_t quiet = kAt20) {
    for (int i = 0; i < kWindowReadings; ++i) {
      const uint16_t base = i < overloads ? kOverA : quiet;
      Reading(static_cast<uint16_t>(base + (++count % 2)));
    }
  }
  // Steps handed over once the last tick has been handled.
  std::vector<int> Steps() {
    EXPECT_TRUE(clock.AwaitPending(1));
    std::vector<int> out;
    while (auto s = preamp.DeltaAtt().TryRecv()) out.push_back(*s);
    return out;
  }

  common::ManualClock clock;
  AutoPreamp preamp{clock};
  common::Context ctx;
  int count = 0;
};

TEST(AutoPreamp, PeakOfStatusWords) {
  const struct {
    uint16_t word;
    double lo, hi;
  } cases[] = {
      {0x3FFF, 0, 0},       {0x7FFF, 0, 0},  // bit 14 is not part of the peak
      {kAt20, -20, -19.95}, {kAt135, -13.5, -13.45}, {kAt13, -13, -12.95}, {kAt12, -12, -11.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_GE(PeakDb(c.word), c.lo);
    EXPECT_LE(PeakDb(c.word), c.hi);
  }
  EXPECT_EQ(PeakDb(0x8000), -INFINITY);
  EXPECT_EQ(PeakDb(0), -INFINITY);
}

// A word that stays the same is one reading, however many ticks pass: only 20 further changing
// readings close the first window.
TEST(AutoPreamp, UnchangedWordIsOneReading) {
  Rig r;
  r.preamp.SetAdcValue(kOverA);
  for (int i = 0; i < 3 * kWindowReadings; ++i) r.Reading(kOverA);
  EXPECT_TRUE(r.Steps().empty());
  for (int i = 1; i < kWindowReadings - 1; ++i) r.Reading(i % 2 ? kOverB : kOverA);
  EXPECT_TRUE(r.Steps().empty());
  r.Reading(kOverA);
  EXPECT_EQ(r.Steps(), std::vector<int>{-2});
}

TEST(AutoPreamp, OverloadedWindows) {
  const struct {
    int overloads;
    std::vector<int> steps;
  } cases[] = {{21, {-2}}, {8, {-2}}, {7, {-1}}, {1, {-1}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overloads);
    Rig r;
    r.Window(c.overloads);
    EXPECT_EQ(r.Steps(), c.steps);
  }
}

// 0x7FFF is quiet at 0 dB; 0x8000 is an overload whose peak never counts.
TEST(AutoPreamp, EdgeWords) {
  Rig quiet;
  for (int i = 0; i < kWindowReadings; ++i) quiet.Reading(i % 2 ? 0x7FFF : 0x7FFE);
  EXPECT_TRUE(quiet.Steps().empty());
  Rig over;
  for (int i = 0; i < kWindowReadings; ++i) over.Reading(i % 2 ? 0x8000 : 0x8001);
  EXPECT_EQ(over.Steps(), std::vector<int>{-2});
}

TEST(AutoPreamp, RaiseAfterSixteenQuietWindows) {
  const struct {
    uint16_t peak;
    std::vector<int> steps;
  } cases[] = {{kAt20, {10}}, {kAt135, {4}}, {kAt13, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak);
    Rig r;
    for (int w = 0; w < kQuietWindows - 1; ++w) r.Window(0, c.peak);
    EXPECT_TRUE(r.Steps().empty());
    r.Window(0, c.peak);
    EXPECT_EQ(r.Steps(), c.steps);
    // The quiet count and the peak start again either way.
    for (int w = 0; w < kQuietWindows - 1; ++w) r.Window(0, kAt20);
    EXPECT_TRUE(r.Steps().empty());
    r.Window(0, kAt20);
    EXPECT_EQ(r.Steps(), std::vector<int>{10});
  }
}

// An overloaded window resets the quiet count and forgets the high peaks before it: had it
// kept them, the -12 dB peaks would have made the raise too small to make.
TEST(AutoPreamp, OverloadResetsQuietRun) {
  Rig r;
  for (int w = 0; w < 10; ++w) r.Window(0, kAt12);
  r.Window(1);
  EXPECT_EQ(r.Steps(), std::vector<int>{-1});
  for (int w = 0; w < kQuietWindows - 1; ++w) r.Window(0, kAt20);
  EXPECT_TRUE(r.Steps().empty());
  r.Window(0, kAt20);
  EXPECT_EQ(r.Steps(), std::vector<int>{10});
}

// Nobody takes the steps (the driver's task has ended): the loop waits to hand over the
// second one outside its lock, so words keep arriving, and Stop ends the wait.
TEST(AutoPreamp, UntakenStepsBlockNeitherWordsNorStop) {
  Rig r;
  r.Window(8);
  for (int i = 0; i < kWindowReadings - 1; ++i) r.Reading(i % 2 ? kOverB : kOverA);
  r.Reading(kOverA);  // the loop now waits with the second step
  auto words = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) r.preamp.SetAdcValue(static_cast<uint16_t>(i));
  });
  EXPECT_EQ(words.wait_for(common::testing::kDeadline), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] { r.preamp.Stop(); });
  EXPECT_EQ(stopped.wait_for(common::testing::kDeadline), std::future_status::ready);
  EXPECT_EQ(r.preamp.DeltaAtt().TryRecv(), std::optional<int>(-2));
}

TEST(AutoPreamp, LoopEndsWithItsContext) {
  common::ManualClock clock;
  AutoPreamp preamp(clock);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  preamp.Start(ctx);
  preamp.Start(ctx);  // running already: nothing
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  preamp.Stop();
  preamp.Stop();
}

}  // namespace
}  // namespace vesk::device::drivers::pirelZimi
