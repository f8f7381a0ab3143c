#include "vesk/internal/device/streams/switcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "vesk/internal/device/streams/muter.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams {
namespace {

using Block = std::vector<std::complex<double>>;

double ramp(size_t i) {
  const double x = static_cast<double>(i) / 1919.0;
  return std::exp(-x * x / 0.0578);
}

TEST(Muter, RampLengthAndShape) {
  EXPECT_EQ(NewMuter(48000, 2).Length(), 240u);
  EXPECT_EQ(NewMuter(48000, 500).Length(), 9600u);
  const Muter m = NewMuter(48000, 40);
  ASSERT_EQ(m.Length(), 1920u);
  EXPECT_EQ(m.Entry(0), 1.0);
  EXPECT_NEAR(m.Entry(480), 0.339, 0.0005);
  EXPECT_NEAR(m.Entry(960), 0.0132, 0.00005);
  EXPECT_NEAR(m.Entry(1440), 0.000059, 0.0000005);
  EXPECT_NEAR(m.Entry(1919), 3.06e-8, 0.01e-8);
}

TEST(Muter, DownSilencesWhatTheRampLeavesAndUpPassesTheRest) {
  Muter m = NewMuter(48000, 5);  // 240 entries
  Block b(190, {1, 1});
  EXPECT_FALSE(m.VolumeDown(b));
  EXPECT_EQ(b[189], std::complex<double>(m.Entry(189), m.Entry(189)));
  Block c(100, {2, 0});
  EXPECT_TRUE(m.VolumeDown(c));  // 50 entries left
  EXPECT_EQ(c[49], std::complex<double>(2 * m.Entry(239), 0));
  for (size_t i = 50; i < 100; ++i) ASSERT_EQ(c[i], std::complex<double>{});
  Block later(10, {1, 1});
  EXPECT_TRUE(m.VolumeDown(later));
  for (auto v : later) EXPECT_EQ(v, std::complex<double>{});

  m.Reset();
  Block up(300, {1, -1});
  m.VolumeUp(up);
  EXPECT_EQ(up[0], std::complex<double>(m.Entry(239), -m.Entry(239)));
  EXPECT_EQ(up[239], std::complex<double>(1, -1));
  EXPECT_EQ(up[240], std::complex<double>(1, -1));
  EXPECT_EQ(m.Position(), 240u);
}

// Records each keying with the number of the block that carried it.
class recordingTx final : public TxSwitcher {
 public:
  void SetTxEnable(bool on) override { calls.emplace_back(on, block); }
  int block = 0;
  std::vector<std::pair<bool, int>> calls;
};

// Drives a switcher with 480-sample blocks of full-scale audio, numbered from 1.
struct bench {
  recordingTx tx;
  std::shared_ptr<RxToTxSwitcher> sw = NewRxToTxSwitcher(&tx, nullptr);
  Block last;
  // Warm up past the fade-in a fresh switcher starts with; block numbers restart at 1.
  bench() {
    for (int i = 0; i < 4; ++i) step();
    tx.block = 0;
  }
  const Block& step() {
    ++tx.block;
    last.assign(480, {1, 1});
    sw->Process(last);
    return last;
  }
  void runTo(int block) {
    while (tx.block < block) step();
  }
  bool signalled(const DoneSignal& d) { return d && d->TryRecv().has_value(); }
};

TEST(RxToTxSwitcher, FreshSwitcherFadesTheReceiveAudioIn) {
  recordingTx tx;
  auto sw = NewRxToTxSwitcher(&tx, nullptr);
  EXPECT_EQ(sw->DoneTx(), nullptr);
  EXPECT_EQ(sw->DoneRx(), nullptr);
  Block b(2400, {1, 0});
  sw->Process(b);
  EXPECT_NEAR(b[0].real(), ramp(1919), 1e-12);
  EXPECT_NEAR(b[1000].real(), ramp(919), 1e-12);
  EXPECT_EQ(b[1920].real(), 1.0);
  EXPECT_TRUE(tx.calls.empty());
}

TEST(RxToTxSwitcher, DefaultScheduleThereAndBack) {
  logs::Capture cap;
  bench t;
  t.sw->TX();
  const DoneSignal doneTx = t.sw->DoneTx();
  ASSERT_NE(doneTx, nullptr);
  // Blocks 1 to 4 carry the fade-out; the radio is keyed during block 4.
  for (int b = 1; b <= 4; ++b) {
    const Block& out = t.step();
    for (size_t i = 0; i < 480; i += 97) {
      ASSERT_NEAR(out[i].real(), ramp(static_cast<size_t>(b - 1) * 480 + i), 1e-12) << b;
    }
    EXPECT_EQ(t.signalled(doneTx), b == 4) << b;
  }
  EXPECT_EQ(t.tx.calls, (std::vector<std::pair<bool, int>>{{true, 4}}));
  // Silence up to block 53, which brings the count to 24000 and spends 480 ramp entries.
  for (int b = 5; b <= 53; ++b) {
    for (auto v : t.step()) ASSERT_EQ(v, std::complex<double>{}) << b;
  }
  // Blocks 54 to 56 carry the rest of the fade-in.
  EXPECT_NEAR(t.step()[0].real(), ramp(1919 - 480), 1e-12);
  EXPECT_NEAR(t.step()[0].real(), ramp(1919 - 960), 1e-12);
  const Block& b56 = t.step();
  EXPECT_NEAR(b56[479].real(), ramp(0), 1e-12);
  EXPECT_EQ(t.step()[0].real(), 1.0);
  EXPECT_FALSE(t.signalled(doneTx));

  // Back: the block that sees RX starts the fade-out; the count starts on its 4th block.
  t.sw->RX();
  const DoneSignal doneRx = t.sw->DoneRx();
  const int start = t.tx.block + 1;
  EXPECT_NEAR(t.step()[1].real(), ramp(1), 1e-12);
  t.runTo(start + 51);
  EXPECT_FALSE(t.signalled(doneRx));
  EXPECT_EQ(t.tx.calls.size(), 1u);
  const Block& unkey = t.step();  // the 50th block of counted silence
  EXPECT_TRUE(t.signalled(doneRx));
  EXPECT_EQ(t.tx.calls.back(), std::make_pair(false, start + 52));
  EXPECT_EQ(unkey[479], std::complex<double>{});  // the fade-in spends 480 entries on silence
  EXPECT_NEAR(t.step()[0].real(), ramp(1919 - 480), 1e-12);
  t.runTo(start + 55);
  EXPECT_EQ(t.step()[0].real(), 1.0);
  EXPECT_FALSE(t.signalled(doneRx));
  EXPECT_EQ(cap.Messages("RXToTxSwitcher"),
            (std::vector<std::string>{"RXToTxSwitcher: TX", "RXToTxSwitcher: RX"}));
}

TEST(RxToTxSwitcher, ASwitchUnderWayCompletes) {
  bench t;
  EXPECT_FALSE(t.sw->Transmitting());
  t.sw->TX();
  EXPECT_TRUE(t.sw->Transmitting());
  t.step();
  t.sw->RX();  // during the fade-out
  t.runTo(105);
  EXPECT_TRUE(t.sw->Transmitting()) << "the switch back is not done before the radio is unkeyed";
  t.runTo(200);
  EXPECT_FALSE(t.sw->Transmitting());
  EXPECT_TRUE(t.signalled(t.sw->DoneTx()));
  EXPECT_TRUE(t.signalled(t.sw->DoneRx()));
  // Keyed at block 4, in transmit from block 53, back from block 54: 4 + 50 blocks later.
  EXPECT_EQ(t.tx.calls, (std::vector<std::pair<bool, int>>{{true, 4}, {false, 106}}));
  EXPECT_EQ(t.last[0].real(), 1.0);

  // A request taken back before any block has seen it starts nothing.
  bench u;
  u.sw->TX();
  u.sw->RX();
  EXPECT_FALSE(u.sw->Transmitting());
  u.runTo(100);
  EXPECT_TRUE(u.tx.calls.empty());
  EXPECT_FALSE(u.signalled(u.sw->DoneTx()));
  EXPECT_FALSE(u.signalled(u.sw->DoneRx()));
  EXPECT_EQ(u.last[0].real(), 1.0);
}

// At the end of a session the switch back cannot wait for audio: Unkey, after the block given,
// unkeys a radio that was keyed at once and only then, and the receive audio fades in again.
TEST(RxToTxSwitcher, UnkeyEndsAnySwitchAtOnce) {
  struct Case {
    const char* name;
    bool tx;      // TX before block 1
    int rxAfter;  // RX after this block, 0 for none
    int unkeyAfter;
    bool unkeys;  // the radio was keyed, so Unkey unkeys it
  } cases[] = {
      {"receiving", false, 0, 10, false},  {"requested, no block yet", true, 0, 0, false},
      {"fading out", true, 0, 2, false},   {"keyed, in the delay", true, 0, 10, true},
      {"transmitting", true, 0, 60, true}, {"switching back", true, 60, 70, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    bench t;
    if (c.tx) t.sw->TX();
    for (int b = 1; b <= c.unkeyAfter; ++b) {
      t.step();
      if (b == c.rxAfter) t.sw->RX();
    }
    const DoneSignal doneRx = t.sw->DoneRx();
    t.sw->Unkey();
    EXPECT_FALSE(t.sw->Transmitting());
    EXPECT_EQ(t.signalled(doneRx), c.rxAfter != 0);
    t.runTo(c.unkeyAfter + 200);
    std::vector<std::pair<bool, int>> want;
    if (c.unkeys) want = {{true, 4}, {false, c.unkeyAfter}};
    EXPECT_EQ(t.tx.calls, want);
    EXPECT_EQ(t.last[0].real(), 1.0);
    EXPECT_EQ(cap.Count("RXToTxSwitcher: RX at once"), c.tx && c.unkeyAfter > 0 ? 1u : 0u);
  }
}

TEST(RxToTxSwitcher, DelaysAreLimitedAndCountedInBlocks) {
  struct Case {
    uint32_t rxToTx, txToRx;
    int fadeIn;  // block that spends the first 480 entries of the transmit fade-in
    int unkey;   // block that unkeys, when RX comes at block fadeIn + 10
  } cases[] = {
      {5, 5000, 4, 4 + 10 + 3 + 99},  // 10 ms and 1000 ms
      {10, 10, 4, 4 + 10 + 3},        // the count starts with the block that completes
      {1000, 500, 103, 103 + 10 + 3 + 49},
      {0, 2000000, 4, 4 + 10 + 3 + 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rxToTx << " " << c.txToRx);
    bench t;
    t.sw->SetRxToTxDelay(c.rxToTx);
    t.sw->SetTxToRxDelay(c.txToRx);
    EXPECT_EQ(t.sw->TxToRxDelay(), std::clamp(c.txToRx, kMinSwitchDelayMs, kMaxSwitchDelayMs));
    t.sw->TX();
    t.runTo(c.fadeIn);
    EXPECT_LT(std::abs(t.last[479]), 1e-7);
    EXPECT_NEAR(t.step()[0].real(), ramp(1919 - 480), 1e-12);
    t.runTo(c.fadeIn + 9);
    t.sw->RX();
    t.runTo(c.unkey + 5);
    EXPECT_EQ(t.tx.calls, (std::vector<std::pair<bool, int>>{{true, 4}, {false, c.unkey}}));
  }
}

TEST(RxToTxSwitcher, RunsTheSensorListener) {
  struct sensorsFake final : sensors::SensorsReader {
    void Process(const common::Context& ctx) override {
      ++runs;
      ctx.Wait();
    }
    std::unique_ptr<udpCommands::SensorsHeader> Sensors() const override { return nullptr; }
    std::atomic<int> runs{0};
  };
  auto fake = std::make_shared<sensorsFake>();
  recordingTx tx;
  auto sw = NewRxToTxSwitcher(&tx, fake);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::thread run([&, c = ctx] { sw->Run(c); });
  cancel();
  run.join();
  EXPECT_EQ(fake->runs.load(), 1);
}

}  // namespace
}  // namespace vesk::device::streams
