#include "vesk/internal/device/streams/transmit/tx.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <numbers>

#include "tools/radiosim/radio.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "tools/radiosim/tx_role.hpp"
#include "vesk/internal/device/commands/headers/client.hpp"
#include "vesk/internal/device/streams/modem.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/dsp/flac/libflac_peer.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams::transmit {
namespace {

using namespace std::chrono_literals;
using receive::testing::AwaitDrained;
using receive::testing::Complex;

// Records the subscription; Request plays the stream listener: deliver, then wait for the answer.
class RequestListener final : public communication::Listener {
 public:
  void Bind() override {}
  void Close() override {}
  void Process(const common::Context& ctx) override { ctx.Wait(); }
  void Receive(udpCommands::CommandPtr key, communication::QueuePtr queue) override {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
    queue_ = std::move(queue);
  }
  void ReceiveWithCondition(communication::AnswerCondition, udpCommands::CommandPtr,
                            communication::QueuePtr) override {}
  void StopReceiving(udpCommands::CommandPtr, const communication::QueuePtr&) override {}

  std::vector<uint8_t> Request(uint16_t count, uint16_t cmd = 0xFFFD, uint16_t length = 1200) {
    auto req = tools::radiosim::EncodeStream(0xFF12, cmd, count, 1, 0, std::vector<uint8_t>{});
    req[4] = static_cast<uint8_t>(length);
    req[5] = static_cast<uint8_t>(length >> 8);
    std::lock_guard lock(mu_);
    if (key_->Header().CmdID() != cmd) return {};
    queue_->TrySend(req);
    auto b = key_->Bytes();
    return {b.begin(), b.end()};
  }

 private:
  std::mutex mu_;  // guards: key_, queue_; held while waiting, as the listener holds its lock
  udpCommands::CommandPtr key_;
  communication::QueuePtr queue_;
};

uint16_t u16(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}
int16_t s16(const std::vector<uint8_t>& p, size_t at) { return static_cast<int16_t>(u16(p, at)); }
int32_t s24(const std::vector<uint8_t>& p, size_t at) {
  const uint32_t u = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16);
  return static_cast<int32_t>(u << 8) >> 8;
}

// A Tx over a recording listener with a modem in the given mode at 48000 Hz.
struct Fixture {
  explicit Fixture(TxPacketFormat f = TxPacketFormat::Samples16, int mode = 4) {
    modem->SetModulation(mode);
    tx = NewTx(listener, modem, nullptr, 0xFF12, 0xFFFD, 48000, {WithPacketFormat(f)});
  }
  std::shared_ptr<RequestListener> listener = std::make_shared<RequestListener>();
  std::shared_ptr<ModemsManager> modem = std::make_shared<ModemsManager>(48000, 48000, 48000);
  std::shared_ptr<Tx> tx;
};

std::vector<uint8_t> userFrame(uint8_t codec, uint32_t rate, uint8_t channels, uint32_t counter,
                               std::vector<uint8_t> payload) {
  commands::headers::Client h;
  h.Codec = codec;
  h.AudioChannels = channels;
  h.SampleRate = rate;
  h.PacketCounter = counter;
  h.Length = static_cast<uint16_t>(payload.size());
  std::vector<uint8_t> f(18);
  h.Put(f);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(TxPacket, CodingOfBothFormats) {
  const udpCommands::Stream req{0xFF12, 0xFFFD, 77, 5, 2, 1};
  std::vector<Complex> block(200, Complex(0.5, -0.5));
  auto p16 = encodeTxPacket(TxPacketFormat::Samples16, req, block, 1);
  std::vector<uint8_t> a(p16.begin(), p16.end());
  EXPECT_EQ(u16(a, 0), 0xFF12);
  EXPECT_EQ(u16(a, 2), 0xFFFD);
  EXPECT_EQ(u16(a, 4), 1200);
  EXPECT_EQ(u16(a, 6), 5);
  EXPECT_EQ(a[8], 2);
  EXPECT_EQ(a[9], 1);
  for (size_t k = 0; k < 200; ++k) {
    EXPECT_EQ(s16(a, 10 + 4 * k), 16383);
    EXPECT_EQ(s16(a, 12 + 4 * k), -16383);
  }
  for (size_t i = 810; i < 1210; ++i) EXPECT_EQ(a[i], 0);

  auto p24 = encodeTxPacket(TxPacketFormat::Samples24, req, block, 1);
  EXPECT_EQ(u16({p24.begin(), p24.end()}, 4), 77) << "the request's length stays";
  EXPECT_EQ(p24[10], 0xFF);
  EXPECT_EQ(p24[11], 0xFF);
  EXPECT_EQ(p24[12], 0x3F);
  EXPECT_EQ(p24[13], 0x00);
  EXPECT_EQ(p24[14], 0x00);
  EXPECT_EQ(p24[15], 0xC0);
  EXPECT_EQ(p24[1209], 0xC0) << "the 200 samples fill the packet";
}

TEST(TxPacket, EveryValueCodesWithinRange) {
  const udpCommands::Stream req{};
  struct {
    Complex v;
    double coeff;
    int32_t i24, q24;
    int16_t i16, q16;
  } cases[] = {
      {{2.0, -7.0}, 1, 8388607, -8388607, 32767, -32767},
      {{1e300, -1e300}, 1, 8388607, -8388607, 32767, -32767},
      {{std::nan(""), INFINITY}, 1, 0, 8388607, 0, 32767},
      {{0.5, 0.5}, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<Complex> block(200, c.v);
    auto p24 = encodeTxPacket(TxPacketFormat::Samples24, req, block, c.coeff);
    auto p16 = encodeTxPacket(TxPacketFormat::Samples16, req, block, c.coeff);
    std::vector<uint8_t> a(p24.begin(), p24.end()), b(p16.begin(), p16.end());
    EXPECT_EQ(s24(a, 10), c.i24) << c.v;
    EXPECT_EQ(s24(a, 13), c.q24) << c.v;
    EXPECT_EQ(s16(b, 10), c.i16) << c.v;
    EXPECT_EQ(s16(b, 12), c.q16) << c.v;
  }
}

TEST(Tx, SettersLimitAndRefuse) {
  logs::Capture cap;
  Fixture f;
  f.tx->SetTxPowerCoeff(1.7);
  EXPECT_EQ(f.tx->PowerCoeff(), 1);
  f.tx->SetTxPowerCoeff(-0.2);
  EXPECT_EQ(f.tx->PowerCoeff(), 0);
  f.tx->SetTxPowerCoeff(0.25);
  f.tx->SetTxPowerCoeff(std::nan(""));
  EXPECT_EQ(f.tx->PowerCoeff(), 0.25);
  EXPECT_EQ(cap.Count("Tx:SetTxPowerCoeff:coefficient NaN is not finite, keeping 0.25"), 1u);

  EXPECT_EQ(f.tx->BufferingMs(), 150);
  f.tx->SetBuffering(INFINITY);
  EXPECT_EQ(f.tx->BufferingMs(), 150);
  f.tx->SetBuffering(1e12);
  EXPECT_EQ(f.tx->BufferingMs(), 5000);
  EXPECT_EQ(cap.Count("Tx:SetBuffering:buffering 1e+12 is out of range 0-5000, clamped to 5000"),
            1u);
  f.tx->SetBuffering(-3);
  EXPECT_EQ(f.tx->BufferingMs(), 0);
  f.tx->SetBuffering(12.9);
  EXPECT_EQ(f.tx->BufferingMs(), 12);
}

TEST(Tx, FormatsWaysAndThresholds) {
  logs::Capture cap;
  Fixture f;
  EXPECT_TRUE(f.tx->Legacy());
  f.tx->SetAudioFormat(dsp::audioformat::Default());
  EXPECT_TRUE(f.tx->Legacy()) << "the default format keeps the legacy way";

  dsp::audioformat::Format flac{dsp::audioformat::Codec::Flac, 48000, 1, 50, 5};
  f.tx->SetAudioFormat(flac);
  f.tx->SetBuffering(5);
  EXPECT_FALSE(f.tx->Legacy());
  EXPECT_EQ(f.tx->Frames().Threshold(), 2400u) << "one 50 ms frame at least";

  // Frames of another rate are refused; the 1st and the 101st refusal are logged.
  f.tx->Start(common::Context::Background());
  for (uint32_t i = 0; i < 101; ++i) {
    ASSERT_TRUE(f.tx->Input().TrySend(userFrame(2, 24000, 1, i, {1, 2})));
  }
  ASSERT_TRUE(
      common::testing::AwaitSignalled([&](auto fn) { return f.tx->OnReject(std::move(fn)); },
                                      [&] { return f.tx->Rejected() >= 101; }));
  EXPECT_EQ(f.tx->Rejected(), 101u);
  auto lines =
      cap.Messages("Tx:receive:frame flac 24000 Hz 1 channels, format flac 48000 Hz 1 channels");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("(1 rejected)"), std::string::npos);
  EXPECT_NE(lines[1].find("(101 rejected)"), std::string::npos);

  f.tx->ResetAudioFormat();
  EXPECT_TRUE(f.tx->Legacy());
  EXPECT_EQ(f.tx->AudioFormat(), dsp::audioformat::Default());
  f.tx->Stop();
}

TEST(Tx, TheStorageHoldsItAndResetsItsFormat) {
  Fixture f;
  f.tx->SetAudioFormat({dsp::audioformat::Codec::Pcm, 16000, 2, 50, 5});
  auto st = NewDefaultStreamsManager({}, f.tx, nullptr, nullptr, nullptr);
  EXPECT_EQ(st->Tx(), f.tx.get());
  receive::ResetAudioFormats(*st);
  EXPECT_EQ(f.tx->AudioFormat(), dsp::audioformat::Default());
  EXPECT_TRUE(f.tx->Legacy());
}

TEST(Tx, OversizedFramesAreRefusedBeforeTheQueue) {
  Fixture f;
  EXPECT_FALSE(f.tx->Input().TrySend(std::vector<uint8_t>(64 * 1024 + 1)));
  EXPECT_TRUE(f.tx->Input().TrySend(std::vector<uint8_t>(64 * 1024)));
  EXPECT_EQ(f.tx->Input().Queue().Len(), 1u);
  EXPECT_EQ(f.tx->Rejected(), 1u);
}

// Every request is answered once, in order, with its header, whatever the transmitter's state.
TEST(Tx, EveryRequestIsAnsweredInOrder) {
  Fixture f(TxPacketFormat::Samples24);
  uint16_t count = 70;
  auto ask = [&] {
    auto p = f.listener->Request(count);
    ASSERT_EQ(p.size(), 1210u);
    EXPECT_EQ(u16(p, 6), count);
    EXPECT_EQ(u16(p, 4), 1200);
    ++count;
  };
  ask();  // never started
  f.tx->Start(common::Context::Background());
  for (int i = 0; i < 5; ++i) ask();
  f.tx->Clear();
  ask();
  f.tx->Stop();
  ask();
  ask();
  f.tx->Start(common::Context::Background());
  ask();
  f.tx->Stop();
  f.tx->Stop();
  EXPECT_EQ(f.tx->Command()->Field().Len(), 0u) << "nothing left over";
}

TEST(Tx, StopAndStartWhileTheListenerWaits) {
  Fixture f;
  f.tx->Start(common::Context::Background());
  for (int round = 0; round < 20; ++round) {
    auto answer = std::async(std::launch::async, [&] { return f.listener->Request(round); });
    if (round % 2 == 0) {
      f.tx->Stop();
      f.tx->Start(common::Context::Background());
    }
    auto p = answer.get();
    ASSERT_EQ(p.size(), 1210u);
    EXPECT_EQ(u16(p, 6), round);
  }
}

// The session's context ends while the transmitter still counts as started: the requests that
// follow are answered all the same, before and after the late Stop.
TEST(Tx, RequestsAfterItsContextEndsAreAnswered) {
  logs::Capture cap;
  Fixture f;
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  f.tx->Start(ctx);
  ASSERT_EQ(u16(f.listener->Request(0), 6), 0);
  cancel();
  for (uint16_t count = 1; count <= 6; ++count) {
    if (count == 4) f.tx->Stop();
    auto answer = std::async(std::launch::async, [&] { return f.listener->Request(count); });
    if (answer.wait_for(common::testing::kDeadline) != std::future_status::ready) {
      f.tx.reset();  // closes the answers, so the waiting request returns
      FAIL() << "request " << count << " unanswered";
    }
    const auto p = answer.get();
    ASSERT_EQ(p.size(), 1210u);
    EXPECT_EQ(u16(p, 6), count);
  }
  EXPECT_EQ(cap.Count("already"), 0u);
  f.tx->Start(common::Context::Background());
  EXPECT_EQ(u16(f.listener->Request(7), 6), 7);
  f.tx->Stop();
}

TEST(Tx, ShutdownWakesAWaitingListener) {
  Fixture f;
  f.tx->Start(common::Context::Background());
  auto cmd = f.tx->Command();
  auto waiting = std::async(std::launch::async, [cmd] { return cmd->Bytes().size(); });
  f.tx.reset();
  EXPECT_EQ(waiting.get(), 0u);
}

// The power at hz of a complex signal, relative to its mean power.
double share(std::span<const Complex> x, double hz, double rate) {
  Complex acc{};
  double total = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    acc += x[n] * std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(n) / rate);
    total += std::norm(x[n]);
  }
  return std::norm(acc) / static_cast<double>(x.size()) / total;
}

// What the numpy reference hears in 48 kHz transmit samples: the strongest frequency of the
// complex baseband, or (fm) of its instantaneous frequency, each from the peak of a zero-padded
// Hann spectrum refined by parabolic interpolation; for fm also the peak deviation, the amplitude
// of a least-squares sinusoid at that frequency.
struct Heard {
  double hz = 0;
  double deviationHz = 0;
};

Heard heard(std::span<const Complex> x, bool fm) {
  const std::string stem = ::testing::TempDir() + "tx_heard_" + std::to_string(getpid());
  const std::string path = stem + ".c128";
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    if (!out) return {};
    std::fwrite(x.data(), sizeof(Complex), x.size(), out);
    std::fclose(out);
  }
  const std::string script =
      "import numpy as np,sys\n"
      "x=np.fromfile(sys.argv[1],dtype=np.complex128);r=48000.0\n"
      "def peak(v):\n"
      "  n=len(v);m=8*n;w=np.hanning(n)\n"
      "  if np.iscomplexobj(v):\n"
      "    s=np.abs(np.fft.fft(v*w,m));f=np.fft.fftfreq(m,1/r)\n"
      "  else:\n"
      "    s=np.abs(np.fft.rfft(v*w,m));f=np.fft.rfftfreq(m,1/r)\n"
      "  k=int(np.argmax(s));a,b,c=np.log(s[k-1]),np.log(s[k]),np.log(s[(k+1)%len(s)])\n"
      "  return f[k]+0.5*(a-c)/(a-2*b+c)*r/m\n"
      "if sys.argv[2]=='fm':\n"
      "  i=np.angle(x[1:]*np.conj(x[:-1]))*r/(2*np.pi);hz=peak(i-i.mean());t=np.arange(len(i))/r\n"
      "  a=np.stack([np.cos(2*np.pi*hz*t),np.sin(2*np.pi*hz*t),np.ones(len(i))],1)\n"
      "  c=np.linalg.lstsq(a,i,rcond=None)[0];print(hz,np.hypot(c[0],c[1]))\n"
      "else:\n"
      "  print(peak(x),0)\n";
  const std::string scriptPath = stem + ".py";
  {
    FILE* out = std::fopen(scriptPath.c_str(), "w");
    EXPECT_NE(out, nullptr);
    if (!out) return {};
    std::fputs(script.c_str(), out);
    std::fclose(out);
  }
  FILE* py =
      popen(("/usr/bin/python3 " + scriptPath + " " + path + (fm ? " fm" : " am")).c_str(), "r");
  EXPECT_NE(py, nullptr);
  if (!py) return {};
  Heard h;
  EXPECT_EQ(std::fscanf(py, "%lf %lf", &h.hz, &h.deviationHz), 2);
  pclose(py);
  return h;
}

// 10 ms of a 1 kHz tone from sample t on, as one numbered PCM frame.
std::vector<uint8_t> toneFrame(uint32_t counter, size_t& t) {
  std::vector<uint8_t> pcm;
  for (int i = 0; i < 480; ++i, ++t) {
    const auto s = static_cast<int16_t>(
        16000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(t) / 48000));
    pcm.push_back(static_cast<uint8_t>(s));
    pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return userFrame(3, 48000, 1, counter, pcm);
}

// A 1 kHz tone as numbered PCM frames leaves as USB at -1 kHz of the baseband.
TEST(Tx, PcmToneLeavesAsUsbBelowTheCarrier) {
  Fixture f(TxPacketFormat::Samples16, 4);
  f.tx->SetAudioFormat({dsp::audioformat::Codec::Pcm, 48000, 1, 50, 5});
  f.tx->SetBuffering(20);
  f.tx->Start(common::Context::Background());
  uint32_t counter = 0;
  std::vector<Complex> out;
  size_t t = 0;
  for (int req = 0; req < 400; ++req) {
    // Two 10 ms frames ahead of every 200-sample request keeps the buffer fed.
    while (t < static_cast<size_t>(req) * 200 + 2400) {
      ASSERT_TRUE(f.tx->Input().TrySend(toneFrame(counter++, t)));
    }
    ASSERT_TRUE(AwaitDrained(f.tx->Input().Queue()));
    auto p = f.listener->Request(static_cast<uint16_t>(req));
    ASSERT_EQ(p.size(), 1210u);
    for (size_t k = 0; k < 200; ++k) {
      out.emplace_back(s16(p, 10 + 4 * k) / 32767.0, s16(p, 12 + 4 * k) / 32767.0);
    }
  }
  f.tx->Stop();
  const std::span<const Complex> tail(out.end() - 48000, out.end());
  EXPECT_GT(share(tail, -1000, 48000), 0.5);
  EXPECT_LT(share(tail, 1000, 48000), 0.01);
}

// Against the simulated radio over loopback: requests before Start are answered too, and an
// NFM tone comes back as a 1 kHz swing of the instantaneous frequency.
TEST(Tx, LoopbackRequestsBeforeAndAfterStart) {
  receive::testing::LoopbackRig rig;
  auto& radio = rig.radio;
  const auto& listener = rig.listener;
  auto modem = std::make_shared<ModemsManager>(48000, 48000, 48000);
  modem->SetModulation(6);
  auto tx = NewTx(listener, modem, nullptr, radio.Product(), 0xFFFD, 48000);
  tools::radiosim::TxRequestRole role(radio, rig.Port(), {0xFFFD, 48000, false, false});
  role.Send(20);
  tx->SetAudioFormat({dsp::audioformat::Codec::Pcm, 48000, 1, 50, 5});
  tx->SetBuffering(20);
  tx->Start(rig.ctx);
  size_t t = 0;
  uint32_t counter = 0;
  for (int block = 0; block < 100; ++block) {
    for (int f = 0; f < 5; ++f) ASSERT_TRUE(tx->Input().TrySend(toneFrame(counter++, t)));
    ASSERT_TRUE(AwaitDrained(tx->Input().Queue()));
    role.Send(12);
  }
  tx->Stop();
  role.Send(5);
  const auto got = role.Collect();
  EXPECT_EQ(got.unanswered, 0u);
  EXPECT_TRUE(got.faults.empty()) << got.faults.front();
  ASSERT_EQ(got.samples.size(), (20 + 1200 + 5) * 200u);
  // The instantaneous frequency of the last 0.5 s sent while started.
  const size_t end = (20 + 1200) * 200;
  std::vector<Complex> freq;
  for (size_t n = end - 24000; n < end; ++n) {
    freq.emplace_back(std::arg(got.samples[n] * std::conj(got.samples[n - 1])), 0);
  }
  EXPECT_GT(share(freq, 1000, 48000) + share(freq, -1000, 48000), 0.3);
  // The tone's frequency by the numpy reference.
  const std::vector<Complex> sent(got.samples.begin() + static_cast<std::ptrdiff_t>(end - 24000),
                                  got.samples.begin() + static_cast<std::ptrdiff_t>(end));
  const double hz = heard(sent, true).hz;
  EXPECT_NEAR(hz, 1000, 1);
}

// Records the keying of the radio.
class Keyer final : public TxSwitcher {
 public:
  void SetTxEnable(bool on) override {
    std::lock_guard lock(mu_);
    keyed_.push_back(on);
  }
  std::vector<bool> Keyed() {
    std::lock_guard lock(mu_);
    return keyed_;
  }

 private:
  std::mutex mu_;  // guards: keyed_
  std::vector<bool> keyed_;
};

constexpr double kToneAmp = 0.5;

// User frames of a 1 kHz tone of amplitude 0.5 at 48 kHz mono, numbered from 0: 10 ms Opus
// packets from libopus, 50 ms FLAC frames from libFLAC, or 10 ms of PCM.
std::vector<std::vector<uint8_t>> toneFrames(dsp::audioformat::Codec codec, size_t samples,
                                             size_t& frameSamples) {
  std::vector<int16_t> pcm(samples);
  for (size_t t = 0; t < samples; ++t) {
    pcm[t] = static_cast<int16_t>(std::lround(
        kToneAmp * 32767 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(t) / 48000)));
  }
  std::vector<std::vector<uint8_t>> payloads;
  switch (codec) {
    case dsp::audioformat::Codec::Opus: {
      frameSamples = 480;
      int err = 0;
      OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
      EXPECT_EQ(err, OPUS_OK);
      for (size_t at = 0; at + 480 <= samples; at += 480) {
        std::vector<uint8_t> out(1500);
        const int n = opus_encode(enc, &pcm[at], 480, out.data(), 1500);
        EXPECT_GT(n, 0);
        out.resize(static_cast<size_t>(std::max(n, 0)));
        payloads.push_back(std::move(out));
      }
      opus_encoder_destroy(enc);
      break;
    }
    case dsp::audioformat::Codec::Flac: {
      frameSamples = 2400;
      dsp::flac::peer::PeerEncoder enc({48000, 1, 5, 2400, false});
      auto frames = enc.Encode(std::span(pcm).first(samples / 2400 * 2400));
      EXPECT_TRUE(frames);
      if (frames) payloads = std::move(*frames);
      break;
    }
    case dsp::audioformat::Codec::Pcm:
      frameSamples = 480;
      for (size_t at = 0; at + 480 <= samples; at += 480) {
        std::vector<uint8_t> out;
        for (size_t t = at; t < at + 480; ++t) {
          out.push_back(static_cast<uint8_t>(pcm[t]));
          out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(pcm[t]) >> 8));
        }
        payloads.push_back(std::move(out));
      }
      break;
  }
  std::vector<std::vector<uint8_t>> frames;
  for (size_t k = 0; k < payloads.size(); ++k) {
    frames.push_back(userFrame(static_cast<uint8_t>(codec), 48000, 1, static_cast<uint32_t>(k),
                               std::move(payloads[k])));
  }
  return frames;
}

// Against the simulated radio over loopback, with the switcher keyed: a 1 kHz tone from the
// user, in the legacy way (Opus) or numbered (FLAC, PCM), comes back out of the 200-sample
// packets as USB at -1 kHz of the baseband or as NFM at 1 kHz with the deviation its settings
// give. The 24-bit models share one listener with the receive stream, which keeps flowing; the
// 16-bit Fw93 answers on a transmit listener of its own.
TEST(Tx, LoopbackTonesThroughTheKeyedSwitcher) {
  using dsp::audioformat::Codec;
  struct Case {
    const char* name;
    Codec codec;
    int mode;
    bool fw93;  // 16-bit packets on the transmit listener; else 24-bit on the shared one
  };
  const Case cases[] = {
      {"legacy opus, USB, 24-bit shared", Codec::Opus, 4, false},
      {"legacy opus, NFM, 16-bit own", Codec::Opus, 6, true},
      {"numbered flac, NFM, 16-bit own", Codec::Flac, 6, true},
      {"numbered flac, USB, 24-bit shared", Codec::Flac, 4, false},
      {"numbered pcm, NFM, 24-bit shared", Codec::Pcm, 6, false},
      {"numbered pcm, USB, 16-bit own", Codec::Pcm, 4, true},
  };
  constexpr size_t kBlocks = 40;         // of 12 requests, 50 ms each
  constexpr size_t kBlock = 12 * 200;    // samples
  constexpr double kDeviationHz = 5000;  // the NFM setting: an input of 2 swings this far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    tools::radiosim::RadioConfig rc;
    rc.product = c.fw93 ? 0xFF32 : 0xFF12;
    const uint16_t cmd = c.fw93 ? 65 : 0xFFFD;
    receive::testing::LoopbackRig rig(rc);
    auto& radio = rig.radio;
    const auto& listener = rig.listener;
    const int port = rig.Port();

    // The receive stream of the shared listener, taken without an answer so that every reply
    // on the radio's socket is a transmit answer.
    auto received = std::make_shared<communication::Queue>(8192);
    std::optional<tools::radiosim::StreamRole> rxStream;
    if (!c.fw93) {
      listener->ReceiveWithCondition(
          [](std::span<const uint8_t>) -> std::pair<udpCommands::CommandPtr, bool> {
            return {nullptr, false};
          },
          udpCommands::NewStreamKey(1), received);
      tools::radiosim::StreamConfig sc;
      sc.cmd = 1;
      rxStream.emplace(radio, port, sc, tools::radiosim::ToneSignal(48000, 1000, 0.1));
      rxStream->Start();
    }

    auto modem = std::make_shared<ModemsManager>(48000, 48000, 48000);
    modem->SetModulation(c.mode);
    if (c.mode == 6) modem->SetNFMParams(kDeviationHz, 8500, 800);
    Keyer keyer;
    auto switcher = NewRxToTxSwitcher(&keyer, nullptr);
    switcher->SetRxToTxDelay(10);
    switcher->SetTxToRxDelay(10);
    const auto format = c.fw93 ? TxPacketFormat::Samples16 : TxPacketFormat::Samples24;
    auto tx = NewTx(listener, modem, switcher, rc.product, cmd, 48000, {WithPacketFormat(format)});
    if (c.codec != Codec::Opus) tx->SetAudioFormat({c.codec, 48000, 1, 50, 5});
    tx->SetBuffering(20);
    tx->Start(rig.ctx);
    tools::radiosim::TxRequestRole role(radio, port, {cmd, 48000, c.fw93, false});

    size_t frameSamples = 0;
    const auto frames = toneFrames(c.codec, (kBlocks + 20) * kBlock, frameSamples);
    size_t fed = 0;
    // Keeps the user's audio 100 ms ahead of the requests, then asks for one block.
    const auto block = [&](size_t b) {
      while (fed * frameSamples < (b + 1) * kBlock + 4800 && fed < frames.size()) {
        ASSERT_TRUE(tx->Input().TrySend(frames[fed++]));
      }
      ASSERT_TRUE(AwaitDrained(tx->Input().Queue()));
      role.Send(12);
    };
    switcher->TX();
    const DoneSignal doneTx = switcher->DoneTx();
    size_t b = 0;
    for (; b < kBlocks; ++b) block(b);
    EXPECT_TRUE(doneTx->TryRecv()) << "keyed";
    switcher->RX();
    const DoneSignal doneRx = switcher->DoneRx();
    for (size_t extra = 0; extra < 10 && !doneRx->TryRecv(); ++extra, ++b) block(b);
    EXPECT_EQ(keyer.Keyed(), (std::vector<bool>{true, false}));
    tx->Stop();

    const auto got = role.Collect();
    EXPECT_EQ(got.unanswered, 0u);
    EXPECT_TRUE(got.faults.empty()) << got.faults.front();
    ASSERT_EQ(got.samples.size(), b * kBlock);
    ASSERT_EQ(got.answerTimes.size(), b * 12);
    EXPECT_GE(*std::min_element(got.answerTimes.begin(), got.answerTimes.end()), 0us);
    // The last second before the way back.
    const std::span<const Complex> sent(got.samples.data() + (kBlocks * kBlock - 48000), 48000);
    const Heard h = heard(sent, c.mode == 6);
    if (c.mode == 6) {
      EXPECT_NEAR(h.hz, 1000, 1);
      // Opus is lossy: its level may stray a little.
      const double want = kToneAmp * kDeviationHz / 2;
      EXPECT_NEAR(h.deviationHz, want, want * (c.codec == Codec::Opus ? 0.05 : 0.01));
    } else {
      EXPECT_NEAR(h.hz, -1000, 1);
    }

    if (rxStream) {
      // The stream keeps its own pace, and the transmit may end within the first hundred
      // datagrams: they are waited for, then the stream stops.
      EXPECT_TRUE(common::testing::AwaitLen(*received, [](size_t n) { return n > 100; }));
      rxStream->Stop();
      EXPECT_GT(rxStream->Made(), 100u);
      const size_t made = rxStream->Made();
      EXPECT_TRUE(common::testing::AwaitLen(
          *received, [&](size_t n) { return n == made; }, common::testing::kDeadline))
          << received->Len() << " of " << rxStream->Made() << " receive datagrams";
    }
    EXPECT_EQ(cap.Count("[ERROR]"), 0u);
  }
}

}  // namespace
}  // namespace vesk::device::streams::transmit
