/*
 * Runs the stream storage over real receiver channels, with only the listener faked, and checks
 * that enabled flags, sample rates, channel counts and audio formats reach the objects behind it.
 * Rig builds a storage with an acknowledger; the USB case is put together by hand without one. The
 * last test does not use the storage: it checks how many audio channels a demodulator calls for.
 */
#include "vesk/internal/device/streams/manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vesk/internal/device/extractors/ftdi.hpp"
#include "vesk/internal/device/streams/acknowledger.hpp"
#include "vesk/internal/device/streams/audio.hpp"
#include "vesk/internal/device/streams/modem.hpp"
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"

namespace vesk::device::streams {
namespace {

using receive::ChainGain;
using receive::DDC;
using receive::NewChainGains;
using receive::NewDDC;
using receive::NewRx;
using receive::NewSubRx;
using receive::ResetAudioFormats;
using receive::UdpDDCs;
using receive::WithListenerLoop;
using receive::testing::FakeListener;
using receive::testing::kHeader;

// Keeps its own pointers to the channels and the acknowledger it gave the storage, so that a test
// can change them through the storage and read the effect directly. The transmitter, switcher and
// bandscope are null.
struct Rig {
  explicit Rig(int receivers, double rate = 48000) {
    auto [chans, rx0] = UdpDDCs(listener, kHeader, receivers, rate, nullptr);
    channels = chans;
    ack = NewRxAcknowledger(kHeader, rate);
    storage = NewDefaultStreamsManager(channels, nullptr, nullptr, ack, nullptr);
  }
  std::shared_ptr<DDC> Channel(int i) { return std::static_pointer_cast<DDC>(channels[i]); }
  // Whether the acknowledger answers a packet numbered n.
  bool Answers(uint16_t n) {
    auto d = tools::radiosim::EncodeStream(0xFF32, 0x0040, n, 1, 0, tools::radiosim::Bytes(1200));
    return ack->decide(d).second;
  }

  std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
  std::vector<std::shared_ptr<ReceiverStreams>> channels;
  std::shared_ptr<RxAcknowledger> ack;
  std::shared_ptr<DefaultStreamsManager> storage;
};

TEST(Storage, EnabledReceiversAndChannels) {
  Rig r(3);
  auto& s = *r.storage;
  EXPECT_EQ(s.Receivers(), 3);
  EXPECT_EQ(std::vector<bool>({s.Enabled(0), s.Enabled(1), s.Enabled(2)}),
            std::vector<bool>({true, false, false}));
  EXPECT_EQ(s.Channels(), 1);

  // Receiver 0 stays on; indices outside 1..Receivers()-1 change nothing.
  s.SetEnabled(0, false);
  s.SetEnabled(3, true);
  s.SetEnabled(-1, true);
  EXPECT_TRUE(s.Enabled(0));
  EXPECT_FALSE(s.Enabled(1));
  EXPECT_FALSE(s.Enabled(2));
  EXPECT_EQ(s.Channels(), 1);

  // Not contiguous: the radio streams every channel up to the highest one.
  s.SetEnabled(2, true);
  EXPECT_EQ(s.Channels(), 3);
  // With 2 off again the highest enabled receiver is 0, so the count falls straight from 3 to 1.
  s.SetEnabled(2, false);
  EXPECT_EQ(s.Channels(), 1);

  for (int i : {-1, 3}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.Receiver(i), nullptr);
    EXPECT_FALSE(s.Enabled(i));
  }
  EXPECT_EQ(s.Receiver(2), r.channels[2].get());
  EXPECT_EQ(s.Bandscope(), nullptr);

  // No receivers at all: there is no flag for receiver 0, and the count is 0 rather than 1.
  DefaultStreamsManager empty({}, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(empty.Channels(), 0);
  EXPECT_FALSE(empty.Enabled(0));
}

TEST(Storage, SampleRateAndChannelsReachReceiversAndAcknowledger) {
  Rig r(2);
  // 48000 Hz, one channel: every packet is its own group.
  EXPECT_TRUE(r.Answers(1));
  EXPECT_TRUE(r.Answers(2));

  r.storage->SetSampleRate(common::Context::Background(), 96000);
  // Only the acknowledger hears of this: the storage's own Channels() stays 1, as receiver 1 is
  // still disabled.
  r.storage->SetChannels(r.storage->Channels() + 1);  // 2 channels
  // Receiver 1 is disabled and must have the new rate all the same.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.storage->Receiver(i)->Rx()->CurrentSampleRate(), 96000);
    EXPECT_EQ(r.Channel(i)->Sub()->CurrentSampleRate(), 96000);
  }
  // A new generation restarts the count; 96000 Hz and two channels make groups of 4.
  std::vector<uint16_t> answered;
  for (uint16_t n = 0; n < 12; ++n) {
    auto d =
        tools::radiosim::EncodeStream(0xFF32, 0x0040, n, 0x11, 0, tools::radiosim::Bytes(1200));
    if (r.ack->decide(d).second) answered.push_back(n);
  }
  // Packet 0 goes unanswered, then every fourth one is answered; 12 would be next, but the loop
  // ends at 11.
  EXPECT_EQ(answered, (std::vector<uint16_t>{4, 8}));
}

TEST(Storage, UsbReceiverHasOneChannelNoAcknowledgerNoBandscope) {
  auto filters = std::make_shared<dsp::filters::DefaultFilters>(48000);
  auto [main, sub] = NewChainGains();
  // Made shared because the extractor and the main receiver are both given this gain; the
  // sub-receiver takes the other one alone.
  std::shared_ptr<ChainGain> gain = std::move(main);
  auto extractor = extractors::NewFtdi(gain, filters, nullptr);
  auto rx = NewRx(filters, gain, nullptr, extractor, 48000);
  auto subRx = NewSubRx(filters, std::move(sub), 48000);
  auto ddc = NewDDC(std::make_shared<FakeListener>(), udpCommands::StreamHeader{}, 0, extractor, rx,
                    subRx, WithListenerLoop());
  DefaultStreamsManager s({ddc}, nullptr, nullptr, nullptr, nullptr);
  s.SetChannels(2);
  s.SetSampleRate(common::Context::Background(), 1536000);
  EXPECT_EQ(rx->CurrentSampleRate(), 1536000);
  EXPECT_EQ(subRx->CurrentSampleRate(), 1536000);
  // The storage has no extractor of its own, so the mode is read here to see that the rate got
  // past the receivers.
  EXPECT_TRUE(extractor->Mode16Bit());
  EXPECT_EQ(s.Bandscope(), nullptr);
  EXPECT_EQ(s.Receivers(), 1);
}

TEST(Storage, ResetAudioFormatsReachesEveryReceiverAndSubReceiver) {
  Rig r(2);
  dsp::audioformat::Format pcm;
  pcm.Codec = dsp::audioformat::Codec::Pcm;
  pcm.SampleRate = 8000;
  for (int i = 0; i < 2; ++i) {
    r.storage->Receiver(i)->Rx()->SetAudioFormat(pcm);
    r.storage->Receiver(i)->SubRX()->SetAudioFormat(pcm);
  }
  // Receiver 1 is disabled here, and its formats must go back to the default too.
  ResetAudioFormats(*r.storage);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.storage->Receiver(i)->Rx()->AudioFormat(), dsp::audioformat::Default());
    EXPECT_EQ(r.storage->Receiver(i)->SubRX()->AudioFormat(), dsp::audioformat::Default());
  }
}

TEST(AudioChannels, StereoOnlyInWideFm) {
  struct Case {
    int64_t mode;
    bool stereo;
    int want;
  };
  // Mode 7 is the one that gives two channels, and only with stereo on; modes 0 and 6 stay at one
  // even with it.
  for (auto c : {Case{7, true, 2}, Case{7, false, 1}, Case{0, true, 1}, Case{6, true, 1},
                 Case{4, false, 1}}) {
    SCOPED_TRACE(c.mode);
    ModemsManager m(768000, 48000, 384000);
    m.SetModulation(c.mode);
    m.SetStereo(c.stereo);
    EXPECT_EQ(audioChannels(m.Demodulator()), c.want);
  }
}

}  // namespace
}  // namespace vesk::device::streams
