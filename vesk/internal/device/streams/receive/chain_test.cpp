#include "vesk/internal/device/streams/receive/chain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/defer.hpp"
#include "common/testing.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::device::streams::receive {
namespace {

using namespace std::chrono_literals;

constexpr chainSpec kChainUnderTest{0,
                                    true,
                                    "chain:%v Hz is too low for WFM, no audio",
                                    "chain:audio buffer is full, dropping %d samples",
                                    "chain:decimate WFM: %v",
                                    "chain:resample: %v",
                                    "chain:audio queue is full, frame %d dropped"};

// A mode changed while a block is under way, after its path was chosen: that block keeps the old
// mode's path and demodulator whole, and the next block takes the new mode's. At 384 kHz a block
// of 1600 samples is one AM chunk (200 samples at 48 kHz) or eight wide-FM chunks of 200 (25
// samples each at 48 kHz); the wide-FM demodulator on the AM chunk would leave 25 samples where
// AM leaves 200, and the first 10 ms PCM frame (480 samples) would not come after two more blocks.
TEST(AudioChain, AModeChangeTakesEffectWithTheNextBlockWhole) {
  constexpr double kRate = 384000;
  auto filters = std::make_shared<dsp::filters::DefaultFilters>(kAudioRate);
  auto modem = NewModemsManager(kAudioRate, kAudioRate, kAudioRate);
  audioChain chain(kChainUnderTest, filters, NewChainGains()[0], modem, nullptr, kAudioRate);
  chain.setRate(kRate);
  chain.prepare();
  dsp::audioformat::Format pcm = dsp::audioformat::Default();
  pcm.Codec = dsp::audioformat::Codec::Pcm;
  pcm.SampleRate = 48000;
  pcm.Channels = 1;
  chain.setAudioFormat(pcm);
  modem->SetModulation(dsp::modem::kAm);

  // The chunks in order, each with whether the demodulator was the wide-FM one as it was metered.
  common::testing::Watched<std::vector<bool>> chunks;
  auto [ctx, cancel] = common::WithCancel(common::Context());
  std::jthread task([&, ctx = ctx] {
    chain.run(ctx, [&] {
      const bool wide = modem->Demodulator().WideFm() != nullptr;
      bool first = false;
      chunks.Update([&](std::vector<bool>& c) {
        c.push_back(wide);
        first = c.size() == 1;
      });
      if (first) modem->SetModulation(dsp::modem::kWfm);
    });
  });
  const common::Defer stop([&] {
    cancel();
    task.join();
  });
  const auto tone = dsp::testsignals::ComplexTone(1600, kRate, 1000, 0.5);
  const IqBlock block(tone.begin(), tone.end());
  auto ran = [&](size_t n) {
    return chunks.Await([&](const std::vector<bool>& c) { return c.size() >= n; }, 10s);
  };
  ASSERT_TRUE(chain.audioInput.TrySend(IqBlock(block)));
  ASSERT_TRUE(ran(1));
  ASSERT_TRUE(chain.audioInput.TrySend(IqBlock(block)));
  ASSERT_TRUE(chain.audioInput.TrySend(IqBlock(block)));
  ASSERT_TRUE(ran(17));
  const auto frame = testing::Next(chain.audioOutput);

  std::vector<bool> want(17, true);
  want[0] = false;
  EXPECT_EQ(chunks.Get(), want);
  ASSERT_TRUE(frame) << "the block under way left fewer samples than its own mode gives";
  EXPECT_EQ(frame->Payload.size(), 480u * 2);
  EXPECT_EQ(frame->Channels, 1);
}

}  // namespace
}  // namespace vesk::device::streams::receive
