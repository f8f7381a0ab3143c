/*
 * Drives the transmitter from both ends: user audio frames go into its input, radio requests
 * arrive through its listener, and the packets that come back are checked. Most tests use a
 * recording listener that hands a request to the subscribed queue and then blocks on the command's
 * bytes, so no socket is involved. The last test runs the same path over loopback UDP against a
 * simulated radio. Packet coding, setter limits and format changes are checked by exact values,
 * modulated tones by their spectrum. Audio tests wait for the input queue to drain before
 * requesting, because frames are taken from it asynchronously.
 */
#include "vesk/internal/device/streams/tx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <numbers>

#include "tools/radiosim/radio.hpp"
#include "tools/radiosim/tx_role.hpp"
#include "vesk/internal/device/commands/headers/client.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/streams/test_support.hpp"
#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::streams {
namespace {

using namespace std::chrono_literals;
using testing::Complex;
using testing::WaitUntil;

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

  // Needs a transmitter that has already subscribed, since key_ is dereferenced at once. A command
  // id other than the subscribed one gives an empty vector and queues nothing.
  std::vector<uint8_t> Request(uint16_t count, uint16_t cmd = 0xFFFD, uint16_t length = 1200) {
    auto req = tools::radiosim::EncodeStream(0xFF12, cmd, count, 1, 0, std::vector<uint8_t>{});
    // The request is encoded without a payload, so its length field is written by hand, low byte
    // first: 1200 is 0x04B0 and becomes B0 04.
    req[4] = static_cast<uint8_t>(length);
    req[5] = static_cast<uint8_t>(length >> 8);
    std::lock_guard lock(mu_);
    if (key_->Header().CmdID() != cmd) return {};
    // The request has to be queued before Bytes is called: Bytes waits for the answer, and this
    // thread would otherwise block before sending the question.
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
  // Moving bit 23 into the sign position and shifting back extends the sign: bytes 01 00 80 give
  // 0x800001, then 0x80000100, then -8388607.
  return static_cast<int32_t>(u << 8) >> 8;
}

// A Tx over a recording listener with a modem in the given mode at 48000 Hz.
struct Fixture {
  explicit Fixture(TxPacketFormat f = TxPacketFormat::Samples16, int mode = 4) {
    // Default member initialisers run before this body, so the modem and the listener exist by the
    // time NewTx takes them.
    modem->SetModulation(mode);
    tx = NewTx(listener, modem, nullptr, 0xFF12, 0xFFFD, 48000, {WithPacketFormat(f)});
  }
  std::shared_ptr<RequestListener> listener = std::make_shared<RequestListener>();
  std::shared_ptr<dsp::modem::ModemsManager> modem =
      std::make_shared<dsp::modem::ModemsManager>(48000, 48000, 48000);
  std::shared_ptr<Tx> tx;
};

std::vector<uint8_t> userFrame(uint8_t codec, uint32_t rate, uint8_t channels, uint32_t counter,
                               std::vector<uint8_t> payload) {
  commands::headers::Client h;
  h.Codec = codec;
  h.AudioChannels = channels;
  h.SampleRate = rate;
  h.PacketCounter = counter;
  // The header's length is 16 bits wide, so a payload above 65535 bytes would wrap here.
  h.Length = static_cast<uint16_t>(payload.size());
  std::vector<uint8_t> f(18);
  h.Put(f);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(TxPacket, CodingOfBothFormats) {
  // Each field has its own value so that a swap shows: 77, 5, 2 and 1 belong to bytes 4, 6, 8 and
  // 9 of the packet.
  const udpCommands::Stream req{0xFF12, 0xFFFD, 77, 5, 2, 1};
  std::vector<Complex> block(200, Complex(0.5, -0.5));
  auto p16 = encodeTxPacket(TxPacketFormat::Samples16, req, block, 1);
  std::vector<uint8_t> a(p16.begin(), p16.end());
  EXPECT_EQ(u16(a, 0), 0xFF12);
  EXPECT_EQ(u16(a, 2), 0xFFFD);
  // The 16-bit coding writes 1200 here although the request said 77; the 24-bit coding below keeps
  // the 77.
  EXPECT_EQ(u16(a, 4), 1200);
  EXPECT_EQ(u16(a, 6), 5);
  EXPECT_EQ(a[8], 2);
  EXPECT_EQ(a[9], 1);
  for (size_t k = 0; k < 200; ++k) {
    // 0.5 * 32767 is 16383.5, and both signs are cut toward zero.
    EXPECT_EQ(s16(a, 10 + 4 * k), 16383);
    EXPECT_EQ(s16(a, 12 + 4 * k), -16383);
  }
  // 200 samples of 4 bytes after the 10-byte header end at byte 810; the packet keeps its full
  // size and the rest is zero.
  for (size_t i = 810; i < 1210; ++i) EXPECT_EQ(a[i], 0);

  auto p24 = encodeTxPacket(TxPacketFormat::Samples24, req, block, 1);
  EXPECT_EQ(u16({p24.begin(), p24.end()}, 4), 77) << "the request's length stays";
  // The first value is 0x3FFFFF, or 4194303, and the second 0xC00000, or -4194304, low byte first.
  // At 6 bytes a sample, 10 + 200 * 6 reaches exactly 1210.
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
  // The limits are symmetric, so the lowest code is -8388607 or -32767, one above the type's
  // minimum. NaN becomes 0, infinity becomes full scale, and a zero coefficient silences the
  // block.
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
  // A value that is neither a limit nor zero is set first, so that keeping it can be told from a
  // fallback.
  f.tx->SetTxPowerCoeff(0.25);
  f.tx->SetTxPowerCoeff(std::nan(""));
  EXPECT_EQ(f.tx->PowerCoeff(), 0.25);
  EXPECT_EQ(cap.Count("Tx:SetTxPowerCoeff:coefficient NaN is not finite, keeping 0.25"), 1u);

  EXPECT_EQ(f.tx->BufferingMs(), 150);
  // Infinity is refused and leaves the setting alone, whereas the finite 1e12 below is clamped to
  // the upper limit.
  f.tx->SetBuffering(INFINITY);
  EXPECT_EQ(f.tx->BufferingMs(), 150);
  f.tx->SetBuffering(1e12);
  EXPECT_EQ(f.tx->BufferingMs(), 5000);
  EXPECT_EQ(cap.Count("Tx:SetBuffering:buffering 1e+12 is out of range 0-5000, clamped to 5000"),
            1u);
  f.tx->SetBuffering(-3);
  EXPECT_EQ(f.tx->BufferingMs(), 0);
  // Fractions of a millisecond are dropped, not rounded.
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
  // 5 ms at 48000 Hz is only 240 samples, less than one 50 ms frame of 2400, so the frame size
  // decides the threshold.
  f.tx->SetBuffering(5);
  EXPECT_FALSE(f.tx->Legacy());
  EXPECT_EQ(f.tx->Frames().Threshold(), 2400u) << "one 50 ms frame at least";

  // Frames of another rate are refused; the 1st and the 101st refusal are logged.
  f.tx->Start(common::Context::Background());
  for (uint32_t i = 0; i < 101; ++i) {
    ASSERT_TRUE(f.tx->Input().TrySend(userFrame(2, 24000, 1, i, {1, 2})));
  }
  ASSERT_TRUE(WaitUntil([&] { return f.tx->Rejected() == 101; }));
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
  // A format other than the default has to be in place first, or the reset would have nothing to
  // show.
  f.tx->SetAudioFormat({dsp::audioformat::Codec::Pcm, 16000, 2, 50, 5});
  auto st = NewDefaultStreamsManager({}, f.tx, nullptr, nullptr, nullptr);
  EXPECT_EQ(st->Tx(), f.tx);
  ResetAudioFormats(*st);
  EXPECT_EQ(f.tx->AudioFormat(), dsp::audioformat::Default());
  EXPECT_TRUE(f.tx->Legacy());
}

TEST(Tx, OversizedFramesAreRefusedBeforeTheQueue) {
  Fixture f;
  EXPECT_FALSE(f.tx->Input().TrySend(std::vector<uint8_t>(64 * 1024 + 1)));
  // The limit itself is allowed: 65536 bytes pass and 65537 do not. The transmitter is not
  // started, so the accepted frame stays in the queue to be counted.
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
    // A failed ASSERT returns from this lambda only: count then stays as it is and the test
    // carries on with the next call.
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
  // A second Stop in a row must be harmless and must not produce another answer.
  f.tx->Stop();
  EXPECT_EQ(f.tx->Command()->Field().Len(), 0u) << "nothing left over";
}

TEST(Tx, StopAndStartWhileTheListenerWaits) {
  Fixture f;
  f.tx->Start(common::Context::Background());
  for (int round = 0; round < 20; ++round) {
    // The lambda refers to round, so the answer is collected before the loop moves on. Even rounds
    // restart the transmitter while the request may be at any stage; odd rounds leave it running.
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

TEST(Tx, ShutdownWakesAWaitingListener) {
  Fixture f;
  f.tx->Start(common::Context::Background());
  auto cmd = f.tx->Command();
  // No request was sent, so Bytes has nothing to return until the transmitter goes away. The
  // lambda keeps its own copy of the command pointer for use beyond that point.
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
  // A pure tone of amplitude A at hz gives (N * A)^2 / N / (N * A^2) = 1, and one at another
  // frequency with whole cycles in the span gives about 0. An empty or all-zero signal gives NaN.
  return std::norm(acc) / static_cast<double>(x.size()) / total;
}

// 10 ms of a 1 kHz tone from sample t on, as one numbered PCM frame.
std::vector<uint8_t> toneFrame(uint32_t counter, size_t& t) {
  // The caller's t moves on by 480 samples per call, so the sine runs on without a phase jump
  // between frames.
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
      // The lead is 2400 samples, or 50 ms: five frames go in before the first request, then one
      // more whenever t falls below the mark.
      ASSERT_TRUE(f.tx->Input().TrySend(toneFrame(counter++, t)));
    }
    // Without this wait a request could overtake the audio meant for it and find the buffer short.
    ASSERT_TRUE(WaitUntil([&] { return f.tx->Input().Queue().Len() == 0; }));
    auto p = f.listener->Request(static_cast<uint16_t>(req));
    ASSERT_EQ(p.size(), 1210u);
    for (size_t k = 0; k < 200; ++k) {
      out.emplace_back(s16(p, 10 + 4 * k) / 32767.0, s16(p, 12 + 4 * k) / 32767.0);
    }
  }
  f.tx->Stop();
  // 400 requests give 80000 samples. Only the last second is judged, which leaves out the initial
  // buffering and settling.
  const std::span<const Complex> tail(out.end() - 48000, out.end());
  EXPECT_GT(share(tail, -1000, 48000), 0.5);
  EXPECT_LT(share(tail, 1000, 48000), 0.01);
}

// Against the simulated radio over loopback: requests before Start are answered too, and an
// NFM tone comes back as a 1 kHz swing of the instantaneous frequency.
TEST(Tx, LoopbackRequestsBeforeAndAfterStart) {
  tools::radiosim::Radio radio;
  ASSERT_TRUE(radio.Start());
  auto udp = udpCommands::udpClient::UdpClient::NewUdpClient(
      0, "127.0.0.1:" + std::to_string(radio.StreamPort()), true, 1 << 20, "127.0.0.1");
  ASSERT_TRUE(udp);
  auto listener = std::make_shared<communication::DataListener>(std::move(*udp));
  listener->Bind();
  auto modem = std::make_shared<dsp::modem::ModemsManager>(48000, 48000, 48000);
  modem->SetModulation(6);
  auto tx = NewTx(listener, modem, nullptr, radio.Product(), 0xFFFD, 48000);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::jthread loop([&, c = ctx] { listener->Process(c); });
  tools::radiosim::TxRequestRole role(radio, listener->Udp().LocalPort(),
                                      {0xFFFD, 48000, false, false});
  // These 20 requests come before Start and still have to be answered; they count in the total
  // below.
  role.Send(20);
  tx->SetAudioFormat({dsp::audioformat::Codec::Pcm, 48000, 1, 50, 5});
  tx->SetBuffering(20);
  tx->Start(ctx);
  size_t t = 0;
  uint32_t counter = 0;
  for (int block = 0; block < 100; ++block) {
    // Five frames of 480 samples match the 12 requests of 200 that follow, so supply equals demand
    // in every block.
    for (int f = 0; f < 5; ++f) ASSERT_TRUE(tx->Input().TrySend(toneFrame(counter++, t)));
    ASSERT_TRUE(WaitUntil([&] { return tx->Input().Queue().Len() == 0; }));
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
    // The angle between neighbouring samples is the phase step, which is proportional to the
    // instantaneous frequency. Its scale does not matter, as only the rate of its swing is
    // measured.
    freq.emplace_back(std::arg(got.samples[n] * std::conj(got.samples[n - 1])), 0);
  }
  // The phase steps are real numbers, so their tone splits evenly between +1000 and -1000 Hz and
  // both halves are added.
  EXPECT_GT(share(freq, 1000, 48000) + share(freq, -1000, 48000), 0.3);
  // The tone's frequency by a numpy reference: the peak of the zero-padded spectrum of the
  // instantaneous frequency, refined by parabolic interpolation.
  const std::string path = ::testing::TempDir() + "tx_nfm_freq.f64";
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (const auto& v : freq) {
      const double x = v.real();
      // Raw doubles without a header are what np.fromfile reads by default.
      std::fwrite(&x, sizeof(double), 1, out);
    }
    std::fclose(out);
  }
  // Subtracting the mean keeps a constant offset from winning the peak search. Padding 24000
  // samples eightfold spaces the bins 0.25 Hz apart, before interpolation refines the result.
  const std::string script =
      "import numpy as np,sys;x=np.fromfile(sys.argv[1]);x=(x-x.mean())*np.hanning(len(x));"
      "s=np.abs(np.fft.rfft(x,8*len(x)));k=int(np.argmax(s));a,b,c=np.log(s[k-1:k+2]);"
      "print((k+0.5*(a-c)/(a-2*b+c))*48000/(8*len(x)))";
  // The shell receives the script in single quotes, so the script itself must not contain any.
  FILE* py = popen(("/usr/bin/python3 -c '" + script + "' " + path).c_str(), "r");
  ASSERT_NE(py, nullptr);
  double hz = 0;
  ASSERT_EQ(std::fscanf(py, "%lf", &hz), 1);
  pclose(py);
  EXPECT_NEAR(hz, 1000, 1);
  cancel();
  listener->Close();
  // Assigning an empty jthread joins the old one, so the context is cancelled and the listener
  // closed first to let Process return.
  loop = {};
  radio.Stop();
}

}  // namespace
}  // namespace vesk::device::streams
