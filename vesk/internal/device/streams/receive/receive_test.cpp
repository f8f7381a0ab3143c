// The receive path as a user session drives it, against the simulated radio over loopback: the
// radio's datagrams reach the stream listener, the channels route them, the receivers demodulate
// and encode, and the test decodes the records with libopus, libFLAC or as PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/radiosim/radio.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/streams/acknowledger.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::device::streams::receive {
namespace {

using namespace std::chrono_literals;
using dsp::audioformat::Codec;
using dsp::audioformat::Format;
using testing::AudioSink;
using testing::Next;
namespace ts = dsp::testsignals;

using testing::kHeader;

std::unique_ptr<udpCommands::udpClient::UdpClient> ClientTo(int port) {
  auto c = udpCommands::udpClient::UdpClient::NewUdpClient(0, "127.0.0.1:" + std::to_string(port),
                                                           true, 1 << 20, "127.0.0.1");
  EXPECT_TRUE(c);
  return std::move(*c);
}

// The stream listener as the channels see it, keeping the queues they subscribe with, so the
// feeder can wait for the routing tasks as well as for the listener.
class WatchedListener final : public ChannelListener {
 public:
  explicit WatchedListener(std::shared_ptr<communication::DataListener> listener)
      : inner_(ChannelListenerOf(std::move(listener))) {}
  void Process(const common::Context& ctx) override { inner_->Process(ctx); }
  void ReceiveChannel(udpCommands::CommandPtr key, uint8_t channel,
                      communication::QueuePtr queue) override {
    {
      std::lock_guard lock(mu_);
      inputs_.push_back(queue);
    }
    inner_->ReceiveChannel(std::move(key), channel, std::move(queue));
  }
  void StopReceiving(udpCommands::CommandPtr key, const communication::QueuePtr& queue) override {
    inner_->StopReceiving(std::move(key), queue);
    std::lock_guard lock(mu_);
    std::erase(inputs_, queue);
  }
  // Waits until no channel's input queue holds `most` datagrams or more.
  [[nodiscard]] bool AwaitInputsBelow(size_t most) {
    std::vector<communication::QueuePtr> inputs;
    {
      std::lock_guard lock(mu_);
      inputs = inputs_;
    }
    return std::ranges::all_of(inputs, [most](const communication::QueuePtr& q) {
      return common::testing::AwaitLen(
          *q, [most](size_t n) { return n < most; }, 30s);
    });
  }

 private:
  std::shared_ptr<ChannelListener> inner_;
  std::mutex mu_;
  std::vector<communication::QueuePtr> inputs_;
};

// The radio and the streams of one network radio, as a driver builds them.
struct RadioRig {
  RadioRig(double sampleRate, int receivers) : rate(sampleRate) {
    EXPECT_TRUE(radio.Start());
    listener = std::make_shared<communication::DataListener>(ClientTo(radio.StreamPort()));
    listener->Bind();
    port = listener->Udp().LocalPort();
    // Every stream datagram the listener reads is also counted here, whichever channel it is of.
    listener->Receive(
        std::make_shared<udpCommands::Cmd<udpCommands::StreamHeader, udpCommands::EmptyField>>(
            kHeader, udpCommands::EmptyField{}),
        read);
    ack = ListenReceivers(ctx, listener, rate, kHeader);
    watched = std::make_shared<WatchedListener>(listener);
    auto [chans, rx0] = UdpDDCs(watched, kHeader, receivers, rate, nullptr);
    storage = NewDefaultStreamsManager(chans, nullptr, nullptr, ack, nullptr);
  }
  ~RadioRig() {
    for (int i = 0; i < storage->Receivers(); ++i) {
      if (storage->Enabled(i)) storage->Receiver(i)->Stop();
    }
    ack.reset();  // ends the listener's loop
    listener->Close();
    radio.Stop();
  }
  // The user's handleStart: every enabled receiver.
  void Start() {
    storage->SetChannels(storage->Channels());
    for (int i = 0; i < storage->Receivers(); ++i) {
      if (storage->Enabled(i)) storage->Receiver(i)->Start(ctx);
    }
  }
  // Sends the signals of the channels interleaved, datagram by datagram, numbered in sending
  // order from count with the stream generation in the channels byte's high nibble; paced at
  // no more than twice the radio's rate and never far ahead of the listener, the routing tasks
  // or receiver 0's audio task. Each of them drops what it has no room for rather than wait,
  // and a test machine's scheduler can starve any of them for longer than its room lasts.
  void Stream(const std::vector<std::vector<std::complex<double>>>& signals,
              uint8_t generation = 0) {
    const auto period = std::chrono::duration<double>(200 / rate / 2);
    const auto start = std::chrono::steady_clock::now();
    auto* ddc = static_cast<DDC*>(storage->Receiver(0));
    const auto channels = static_cast<uint8_t>(generation << 4 | signals.size());
    for (size_t k = 0; (k + 1) * 200 <= signals[0].size(); ++k) {
      for (size_t c = 0; c < signals.size(); ++c) {
        radio.SendStream(testing::Datagram(signals[c], k * 200, 0xFF32, 0x0040,
                                           static_cast<uint8_t>(c), count++, channels),
                         port);
        ++sent;
      }
      if (k % 16 == 15) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<std::chrono::nanoseconds>(period * (k + 1)));
        ASSERT_TRUE(AwaitRead(sent - std::min<size_t>(sent, 64)));
        ASSERT_TRUE(watched->AwaitInputsBelow(256));
        ASSERT_TRUE(common::testing::AwaitLen(
            ddc->MainRx()->AudioInput(), [](size_t n) { return n < 256; }, 30s));
      }
    }
  }

  // Waits until the listener has read at least n of the datagrams sent.
  [[nodiscard]] bool AwaitRead(size_t n) {
    const bool ok = common::testing::AwaitLen(
        *read, [&](size_t queued) { return readBefore + queued >= n; }, 30s);
    while (read->TryRecv()) ++readBefore;
    return ok;
  }

  const double rate;
  tools::radiosim::Radio radio;
  std::shared_ptr<communication::DataListener> listener;
  std::shared_ptr<WatchedListener> watched;
  communication::QueuePtr read = std::make_shared<communication::Queue>(1 << 16);
  size_t readBefore = 0;  // of them, taken out of read
  size_t sent = 0;
  int port = 0;
  common::Context ctx;
  std::shared_ptr<RxAcknowledger> ack;
  std::shared_ptr<DefaultStreamsManager> storage;
  uint16_t count = 0;
};

struct Chain {
  int64_t mode;
  double carrierHz;  // within the channel
};

constexpr double kAmp = 0.4;
constexpr double kToneHz = 1000;

// The channel signal for a mode: a 1 kHz tone on a carrier at carrierHz.
std::vector<std::complex<double>> Signal(const Chain& c, size_t n, double rate) {
  switch (c.mode) {
    case 0:
      return ts::Am(n, rate, kToneHz, 0.5, kAmp, c.carrierHz);
    case 4:
      return ts::ComplexTone(n, rate, c.carrierHz + kToneHz, kAmp);
    default: {
      auto audio = ts::Tone(n, rate, kToneHz, 1);
      return ts::FmModulate(audio, rate, 3000, kAmp, c.carrierHz);
    }
  }
}

// What the chain's settings predict for the demodulated tone.
double Predicted(int64_t mode) {
  switch (mode) {
    case 0:
      return kAmp * 0.5;  // the envelope's varying part
    case 4:
      return kAmp;  // the upper sideband's real part
    default:
      return 3000 / 6250.0 / (1 + std::pow(kToneHz / 1500, 2));  // discriminator, de-emphasis
  }
}

// The user's settings of a receiver for a chain: mode, unit fixed gain, tuning and format.
void Tune(ChannelControl& control, int ch, const Chain& c, const Format& f) {
  control.Modem(ch).SetModulation(c.mode);
  control.Gain(ch).SetEnabled(false);
  control.Gain(ch).SetMaxGain(0);
  control.SetHeterodyne(ch, c.carrierHz);
  control.SetAudioFormat(ch, f);
}

void Band(dsp::filters::FilterControl& f, int64_t mode, uint16_t channel, double lowest) {
  f.SetCurrentModulationType(mode);
  f.SetLow(mode == 4 ? 100 : -5000, channel, lowest);
  f.SetHigh(mode == 4 ? 3000 : 5000, channel, lowest);
}

void ExpectTone(AudioSink& sink, int64_t mode) {
  ASSERT_GT(sink.Seconds(), 0.4);
  const auto skip = static_cast<size_t>(0.25 * sink.Rate());
  std::vector<double> x(sink.samples.begin() + static_cast<std::ptrdiff_t>(skip),
                        sink.samples.end());
  const auto fit = ts::MeasureTone(x, sink.Rate(), 300, std::min(3500.0, sink.Rate() / 2.0 - 200));
  EXPECT_NEAR(fit.freqHz, kToneHz, 1);
  EXPECT_NEAR(20 * std::log10(fit.amp / Predicted(mode)), 0, 1) << fit.amp;
}

// Reads records until the sink holds seconds of audio.
void Collect(AudioQueue& q, AudioSink& sink, double seconds) {
  while (sink.Seconds() < seconds) {
    auto a = Next(q);
    ASSERT_TRUE(a) << "audio stopped after " << sink.Seconds() << " s";
    sink.Add(*a);
  }
}

struct StreamCase {
  double rate;
  Chain chain;
  Format format;
};

Format Fmt(Codec codec, int64_t rate) {
  Format f;
  f.Codec = codec;
  f.SampleRate = rate;
  f.Channels = 1;
  return f;
}

TEST(Receive, ToneThroughEveryModeRateAndCodec) {
  const StreamCase cases[] = {
      {192000, {4, 20000}, Fmt(Codec::Opus, 48000)}, {192000, {0, -30000}, Fmt(Codec::Flac, 16000)},
      {192000, {6, 10000}, Fmt(Codec::Pcm, 8000)},   {48000, {4, 6000}, Fmt(Codec::Flac, 48000)},
      {48000, {0, -6000}, Fmt(Codec::Pcm, 16000)},   {48000, {6, 5000}, Fmt(Codec::Opus, 48000)},
      {39062.5, {4, 6000}, Fmt(Codec::Pcm, 48000)},  {39062.5, {0, -6000}, Fmt(Codec::Opus, 16000)},
      {39062.5, {6, 5000}, Fmt(Codec::Flac, 8000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, mode " + std::to_string(c.chain.mode) + ", codec " +
                 std::to_string(static_cast<int>(c.format.Codec)) + " at " +
                 std::to_string(c.format.SampleRate));
    RadioRig rig(c.rate, 1);
    auto rx = rig.storage->Receiver(0)->Rx();
    auto& control = rig.storage->Receiver(0)->Control();
    Band(control.Filters(), c.chain.mode, 0, c.rate);
    Tune(control, 0, c.chain, c.format);
    rig.Start();
    const auto n = static_cast<size_t>(0.7 * c.rate) / 200 * 200;
    rig.Stream({Signal(c.chain, n, c.rate)});
    AudioSink sink;
    Collect(rx->AudioChannel(), sink, 0.65);
    ExpectTone(sink, c.chain.mode);
  }
}

// Receiver 1 hears its own channel; the sub-receiver of receiver 0, tuned to a second tone of
// the same channel, hears that one.
TEST(Receive, SecondReceiverAndSubReceiver) {
  const double rate = 192000;
  RadioRig rig(rate, 2);
  rig.storage->SetEnabled(1, true);
  const Chain usb{4, 20000}, second{4, -40000}, other{0, 15000};
  auto rx0 = rig.storage->Receiver(0)->Rx();
  auto sub0 = rig.storage->Receiver(0)->SubRX();
  auto rx1 = rig.storage->Receiver(1)->Rx();
  auto& control0 = rig.storage->Receiver(0)->Control();
  auto& control1 = rig.storage->Receiver(1)->Control();
  Band(control0.Filters(), 4, 0, rate);
  Band(control0.Filters(), 4, 1, rate);
  Band(control1.Filters(), 0, 0, rate);
  Tune(control0, 0, usb, Fmt(Codec::Pcm, 48000));
  Tune(control0, 1, second, Fmt(Codec::Pcm, 48000));
  Tune(control1, 0, other, Fmt(Codec::Pcm, 48000));
  rig.Start();
  sub0->Start(rig.ctx);

  const auto n = static_cast<size_t>(0.7 * rate) / 200 * 200;
  auto ch0 = Signal(usb, n, rate);
  // The second tone: 500 Hz above the sub-receiver's carrier, so the two are told apart.
  auto tone2 = ts::ComplexTone(n, rate, second.carrierHz + 500, kAmp);
  for (size_t k = 0; k < n; ++k) ch0[k] = 0.5 * (ch0[k] + tone2[k]);
  rig.Stream({ch0, Signal(other, n, rate)});

  AudioSink main, sub, one;
  Collect(rx0->AudioChannel(), main, 0.65);
  Collect(sub0->AudioChannel(), sub, 0.65);
  Collect(rx1->AudioChannel(), one, 0.65);
  sub0->Stop();
  auto fit = [](AudioSink& s) {
    std::vector<double> x(s.samples.begin() + s.Rate() / 4, s.samples.end());
    return ts::MeasureTone(x, s.Rate(), 200, 3500);
  };
  EXPECT_NEAR(fit(main).freqHz, kToneHz, 1);
  EXPECT_NEAR(fit(main).amp, kAmp / 2, 0.12 * kAmp / 2);
  EXPECT_NEAR(fit(sub).freqHz, 500, 1);
  EXPECT_NEAR(fit(sub).amp, kAmp / 2, 0.12 * kAmp / 2);
  ExpectTone(one, 0);
}

// The acknowledgements on the wire: one per packet at 48000 Hz and one channel; after the
// user's rate and receiver change, one per group of 2^1 x 2 packets.
TEST(Receive, AcknowledgementsFollowRateAndChannels) {
  RadioRig rig(48000, 2);
  rig.Start();
  const extractors::Block quiet(8 * 200);
  rig.Stream({quiet});
  ASSERT_TRUE(rig.radio.AwaitStreamReplies(7));

  // The user's sample-rate change: stop, switch receiver 1 on, rate, channels, start.
  rig.storage->Receiver(0)->Stop();
  rig.storage->SetEnabled(1, true);
  rig.storage->SetSampleRate(rig.ctx, 96000);
  rig.storage->SetChannels(rig.storage->Channels());
  rig.count = 0;
  rig.Start();
  rig.Stream({extractors::Block(6 * 400), extractors::Block(6 * 400)},
             1);  // 24 packets of a new generation
  ASSERT_TRUE(rig.radio.AwaitStreamReplies(7 + 5));
  const auto replies = rig.radio.StreamReplies();
  ASSERT_EQ(replies.size(), 12u);
  std::vector<uint16_t> counts;
  for (const auto& r : replies) {
    ASSERT_EQ(r.size(), 1210u);
    EXPECT_EQ(tools::radiosim::Get16(r, 2), 0x0040);
    counts.push_back(tools::radiosim::Get16(r, 6));
  }
  EXPECT_EQ(counts, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5}));
}

// Wide FM at 768 kHz from the multiplex: the stereo state once, the station, and a tone on the
// left only; at 48000 Hz one warning for the run of refused blocks.
TEST(Receive, WideFmStereoAndRds) {
  const double rate = 768000;
  RadioRig rig(rate, 1);
  auto rx = rig.storage->Receiver(0)->Rx();
  auto& control = rig.storage->Receiver(0)->Control();
  control.Modem(0).SetModulation(7);
  control.Modem(0).SetStereo(true);
  control.SetHeterodyne(0, 100000);
  rig.Start();
  ts::Multiplex m;
  m.leftAmp = 0.4;
  m.leftHz = 1000;
  m.preEmphasis = true;
  m.rdsBits = ts::EncodeGroups(ts::StationGroups(0x4A51, "VESK", "Left only"));
  auto fm = ts::WideFm(m, static_cast<size_t>(rate * 3.5) / 200 * 200, rate);
  auto shift = ts::ComplexTone(fm.size(), rate, 100000, 1);
  for (size_t k = 0; k < fm.size(); ++k) fm[k] *= shift[k];
  rig.Stream({fm});

  // The audio: stereo Opus (the format's channels 0 follow the modem), the tone on the left.
  AudioSink sink;
  Collect(rx->AudioChannel(), sink, 2.0);
  {
    std::vector<double> left(sink.samples.end() - 48000, sink.samples.end());
    std::vector<double> right(sink.right.end() - 48000, sink.right.end());
    const auto tone = ts::MeasureTone(left, 48000, 300, 3000);
    EXPECT_NEAR(tone.freqHz, 1000, 1);
    EXPECT_NEAR(tone.amp, 0.5 * 0.9 * 0.4, 0.02);
    EXPECT_GT(20 * std::log10(tone.amp / ts::ToneAmplitude(right, 48000, 1000)), 20);
  }

  std::vector<std::string> events;
  while (true) {
    auto e = Next(rx->JsonChannel(), 5s);
    ASSERT_TRUE(e) << "no complete rds event";
    events.emplace_back(e->begin(), e->end());
    if (events.back().find(R"("station":"VESK","text":"Left only")") != std::string::npos) break;
  }
  // The stereo state is sent when it changes: on at once, then locked once the pilot is found.
  std::vector<std::string> states;
  for (const auto& e : events) {
    if (e.find(R"({"event":"wfm_state")") == 0) states.push_back(e);
  }
  ASSERT_FALSE(states.empty());
  EXPECT_LE(states.size(), 2u);
  EXPECT_EQ(
      states.back().find(
          R"({"event":"wfm_state","data":{"receiver":0,"channel":0,"stereo":true,"locked":true,"pilot":)"),
      0u)
      << states.back();
  EXPECT_EQ(
      events.back(),
      R"({"event":"rds","data":{"receiver":0,"channel":0,"pi":19025,"station":"VESK","text":"Left only"}})");
}

// The user's start, stop, rate and channel-1 commands in a loop while the radio streams: every
// restart ends and joins the tasks of the run before (the sanitizers watch for a task using
// what a start rebuilds), and audio flows at the end.
TEST(Receive, RestartsAndRateChangesWhileDatagramsFlow) {
  RadioRig rig(48000, 2);
  rig.storage->SetEnabled(1, true);
  tools::radiosim::StreamConfig config;
  config.cmd = 0x0040;
  config.rateHz = 48000;
  config.channels = 2;
  tools::radiosim::StreamRole role(rig.radio, rig.port, config,
                                   tools::radiosim::ToneSignal(48000, 1000, 0.3));
  role.Start();
  rig.Start();
  auto sub = rig.storage->Receiver(0)->SubRX();
  const double rates[] = {96000, 192000, 48000};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) sub->Start(rig.ctx);
    for (int r = 0; r < rig.storage->Receivers(); ++r) rig.storage->Receiver(r)->Stop();
    rig.storage->SetSampleRate(rig.ctx, rates[i % 3]);  // restarts a running sub-receiver
    rig.storage->SetChannels(rig.storage->Channels());
    rig.Start();
    rig.storage->Receiver(0)->Control().Modem(0).SetModulation(i % 2 ? 4 : 7);
    if (i % 2 == 1) sub->Stop();
    ASSERT_TRUE(Next(rig.storage->Receiver(1)->Rx()->SpectrumChannel()));
  }
  auto rx = rig.storage->Receiver(0)->Rx();
  while (rx->AudioChannel().TryRecv()) {
  }
  rig.storage->Receiver(0)->Control().Modem(0).SetModulation(0);
  ASSERT_TRUE(Next(rx->AudioChannel()));
  role.Stop();
}

}  // namespace
}  // namespace vesk::device::streams::receive
