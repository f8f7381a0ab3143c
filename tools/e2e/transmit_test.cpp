// Transmitting from the page: keying through the RX/TX switch, the user's tone in the radio's
// transmit packets (measured on their samples), the CW keyer, signs and key, the way back to
// receive; and a session whose start arguments deny transmitting, which keys nothing.

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "tools/e2e/rig.hpp"
#include "tools/radiosim/tx_role.hpp"

namespace {

using namespace tools::e2e;
using tools::radiosim::Bytes;
using tools::radiosim::CommandIds;
using tools::radiosim::Frame;
using tools::radiosim::OnlyCommands;
using Complex = std::complex<double>;

constexpr double kTxRateHz = 48000;
constexpr size_t kPacketSamples = 200;
constexpr size_t kTxPacketSize = 1210;
// Fw93 keying: drive, transmit frequency, transmitter switch; the PA key; the CW key and signs.
constexpr uint16_t kDriveCmd = 17, kTxFrequencyCmd = 15, kTxSwitchCmd = 16, kPaKeyCmd = 23;
constexpr uint16_t kCwParamCmd = 49, kCwKeyCmd = 52, kCwSignsCmd = 62;
// The same on the Okt.
constexpr uint16_t kOktDriveCmd = 15, kOktTxFrequencyCmd = 8, kOktTxSwitchCmd = 5;
constexpr uint16_t kOktCwParamCmd = 22, kOktCwSignsCmd = 36, kOktCwKeyCmd = 38;

uint64_t U64(const Bytes& b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < b.size(); ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

Bytes U32s(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) tools::radiosim::Put32(b, v);
  return b;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::nth_element(v, v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
  return v[v.size() / 2];
}

// The tone in transmit samples, packet by packet: each sample's phase step (instantaneous
// frequency, Hz) and which packets carry the tone. A sideband tone is a complex exponential:
// its frequency is the median step. An FM tone swings the steps: its frequency is that of their
// swing, from the median period between rising crossings of their median.
struct TxTone {
  bool fm = false;
  size_t packets = 0;  // that carry the tone
  double hz = 0;
};

TxTone MeasureTone(const std::vector<Complex>& x, bool fm) {
  TxTone t{.fm = fm};
  std::vector<double> steps(x.size(), 0);
  for (size_t n = 1; n < x.size(); ++n) {
    steps[n] = std::arg(x[n] * std::conj(x[n - 1])) * kTxRateHz / (2 * std::numbers::pi);
  }
  std::vector<double> carried;
  for (size_t at = 0; at + kPacketSamples <= x.size(); at += kPacketSamples) {
    double level = 0, low = 1e9, high = -1e9;
    for (size_t n = at + 1; n < at + kPacketSamples; ++n) {
      level += std::abs(x[n]);
      low = std::min(low, steps[n]);
      high = std::max(high, steps[n]);
    }
    level /= kPacketSamples - 1;
    // Silence is zeros in a sideband and a still carrier in FM.
    const bool carries = level > 0.05 && (!fm || high - low > 200);
    if (!carries) continue;
    ++t.packets;
    carried.insert(carried.end(), steps.begin() + static_cast<std::ptrdiff_t>(at + 1),
                   steps.begin() + static_cast<std::ptrdiff_t>(at + kPacketSamples));
  }
  if (!fm) {
    t.hz = Median(carried);
    return t;
  }
  const double mid = Median(carried);
  std::vector<double> periods;
  double last = -1;
  for (size_t i = 1; i < carried.size(); ++i) {
    const double a = carried[i - 1] - mid, b = carried[i] - mid;
    if (a < 0 && b >= 0) {
      const double at = static_cast<double>(i - 1) + a / (a - b);
      if (last >= 0) periods.push_back(at - last);
      last = at;
    }
  }
  const double period = Median(periods);
  t.hz = period > 0 ? kTxRateHz / period : 0;
  return t;
}

// One second of the tone, in 10 ms frames.
json ToneStep(const char* codec) {
  return {{"op", "transmit"}, {"codec", codec}, {"hz", kToneHz}, {"level", 0.5}, {"frames", 100}};
}

class Transmit : public EndToEnd {
 protected:
  void TearDown() override {
    requests_.request_stop();
    if (requests_.joinable()) requests_.join();
    EndToEnd::TearDown();
  }

  // The radio asks for transmit packets as a real one does, one per 200 samples at 48 kHz,
  // once vesk started the streams, until the test ends: a Fw93 on its transmit stream, the
  // plain link on its one stream socket.
  void RequestPackets() {
    ASSERT_TRUE(common::testing::WaitUntil(
        [&] { return stream_->Sent() > 0 && (plain_ || radio_->TxPort() > 0); }, 20s));
    requests_ = std::jthread([this](std::stop_token stop) {
      const auto period = std::chrono::duration<double>(kPacketSamples / kTxRateHz);
      const auto start = std::chrono::steady_clock::now();
      for (size_t n = 0; !stop.stop_requested(); ++n) {
        const auto count = static_cast<uint16_t>(n);
        if (plain_) {
          plain_->SendStream(
              tools::radiosim::EncodeStream(plain_->Product(), TxCmd(), count, 1, 0, {}),
              plain_->PeerPort() + 1);
        } else {
          radio_->SendTxRequest(count);
        }
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<std::chrono::nanoseconds>(period * (n + 1)));
      }
    });
  }
  // The transmit stream's command: a Fw93's own, or the plain link's; a Fw93 packs 16-bit
  // samples, the plain link 24-bit.
  uint16_t TxCmd() const { return plain_ ? 0xFFFD : 65; }

  // Transmit packets answered so far: a mark to read from.
  size_t Answered() {
    for (Bytes& p : plain_ ? plain_->StreamReplies(seen_) : radio_->StreamReplies(seen_)) {
      ++seen_;
      if (p.size() == kTxPacketSize && tools::radiosim::Get16(p, 2) == TxCmd()) {
        packets_.push_back(std::move(p));
      }
    }
    return packets_.size();
  }
  // The samples of the transmit packets from the mark on, in order.
  std::vector<Complex> Samples(size_t from) {
    std::vector<Complex> x;
    const size_t n = Answered();
    for (size_t i = from; i < n; ++i) {
      const auto s = tools::radiosim::TxPacketSamples(packets_[i], !plain_);
      x.insert(x.end(), s.begin(), s.end());
    }
    return x;
  }

  // Half a second of the tone in the packets from the mark on, once it is there.
  TxTone AwaitTxTone(size_t from, bool fm) {
    TxTone t;
    common::testing::WaitUntil(
        [&] {
          t = MeasureTone(Samples(from), fm);
          return t.packets >= 120;
        },
        20s);
    return t;
  }
  // Until the packets of the last 200 ms carry no tone.
  bool AwaitTxQuiet(bool fm) {
    return common::testing::WaitUntil(
        [&] {
          const size_t n = Answered();
          return n > 48 && MeasureTone(Samples(n - 48), fm).packets == 0;
        },
        20s);
  }

  // The radio's commands from index `from` on.
  std::vector<Frame> Commands() {
    if (!plain_) return radio_->Commands();
    std::vector<Frame> out;
    for (auto& r : tools::radiosim::PlainRequests(*plain_)) out.push_back(std::move(r.frame));
    return out;
  }
  std::vector<Frame> CommandsFrom(size_t from) {
    auto all = Commands();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
    return all;
  }
  // Waits until the commands from `from` on hold `count` frames of cmd; returns them all.
  std::vector<Frame> AwaitCommand(size_t from, uint16_t cmd, size_t count = 1) {
    std::vector<Frame> got;
    EXPECT_TRUE(common::testing::WaitUntil([&] {
      got = CommandsFrom(from);
      return std::ranges::count(got, cmd, &Frame::cmd) >= std::ptrdiff_t(count);
    })) << "command "
        << cmd;
    return got;
  }
  // Everything the page asked for so far reached the radio: a tuning of receiver 0, one hertz
  // on, follows it through the one command queue.
  void Settle(User& user) {
    tunedHz_ += 1;
    EXPECT_TRUE(user.Command("osc", {{"receiver", 0}, {"value", tunedHz_}})["ok"]);
    ASSERT_TRUE(common::testing::WaitUntil([&] { return source_->TunedHz(0) == tunedHz_; }));
  }

  // A session that may transmit gets the radio ready as a user's application does: short
  // switch delays, the drive, the transmit frequency, USB with its band, and PCM audio.
  void Prepare(User& user) {
    EXPECT_TRUE(user.Command("start")["ok"]);
    EXPECT_TRUE(user.Command("trx_delays", {{"rx2tx", 10}, {"tx2rx", 10}})["ok"]);
    EXPECT_TRUE(user.Command("tx_power", {{"value", 25}})["ok"]);
    EXPECT_TRUE(user.Command("tx_frequency", {{"value", 7'050'000}})["ok"]);
    user.Mode(0, 4, 100, 2900);
    const json format =
        user.Command("audio_format",
                     {{"receiver", 0}, {"codec", "pcm"}, {"sample_rate", 48000}, {"channels", 1}},
                     "audio_format");
    EXPECT_TRUE(format["ok"]) << format;
    RequestPackets();
  }

  // The tone from the page, modulated by receiver 0's mode: USB lies below the transmit
  // baseband's centre, so 1 kHz from PCM frames lands at -1 kHz; in NFM, from Opus packets of
  // the page's encoder, the carrier swings at 1 kHz.
  void ToneTour(User& user) {
    size_t from = Answered();
    json sent = user.Step(ToneStep("pcm"));
    ASSERT_TRUE(sent["ok"]) << sent;
    TxTone tone = AwaitTxTone(from, false);
    EXPECT_GE(tone.packets, 120u);
    EXPECT_NEAR(tone.hz, -kToneHz, kToneToleranceHz) << "USB, PCM";
    ASSERT_TRUE(AwaitTxQuiet(false));

    user.Mode(0, 6, -5000, 5000);
    const json opus =
        user.Command("audio_format",
                     {{"receiver", 0}, {"codec", "opus"}, {"sample_rate", 48000}, {"channels", 1}},
                     "audio_format");
    EXPECT_TRUE(opus["ok"]) << opus;
    from = Answered();
    sent = user.Step(ToneStep("opus"));
    ASSERT_TRUE(sent["ok"]) << sent;
    tone = AwaitTxTone(from, true);
    EXPECT_GE(tone.packets, 120u);
    EXPECT_NEAR(tone.hz, kToneHz, kToneToleranceHz) << "NFM, Opus";
  }

  // The keyer settings, signs and external key a user's application sends: the keyer record
  // asks for iambic mode A with break-in after 1000 ms (more than a Fw93 holds), the signs
  // hold an all-zero one and a time beyond 16 bits, the key's second time is beyond 16 bits.
  static void PlayCw(User& user) {
    EXPECT_TRUE(user.Command("cw_param", {{"enabled", true},
                                          {"break_in_enabled", true},
                                          {"break_in_timeout", 1000},
                                          {"cw_ptt_delay", 20},
                                          {"pitch", 650},
                                          {"dot", 60},
                                          {"dash", 180},
                                          {"dash_dot_pause", 60},
                                          {"pause", 120},
                                          {"ramp", 5},
                                          {"iambic", true},
                                          {"reverse_paddle", true},
                                          {"type_b", false},
                                          {"speed", 22},
                                          {"macros_speed", 20},
                                          {"macros_delay", 500}})["ok"]);
    EXPECT_TRUE(user.Command("cw_core_signs",
                             json::array({{{"state", 1}, {"type", 0}, {"time", 60}},
                                          {{"state", 0}, {"type", 0}, {"time", 0}},
                                          {{"state", 1}, {"type", 1}, {"time", 70000}},
                                          {{"state", 0}, {"type", 1}, {"time", 60}}}))["ok"]);
    EXPECT_TRUE(user.Command("cw_ext_key", {{"pressed", true}, {"ms", 30}})["ok"]);
    EXPECT_TRUE(user.Command("cw_ext_key", {{"pressed", false}, {"ms", 70000}})["ok"]);
  }

  std::jthread requests_;
  size_t seen_ = 0;  // stream replies read into packets_
  std::vector<Bytes> packets_;
  double tunedHz_ = kTunedHz;
};

TEST_F(Transmit, ZarnFw93KeysTransmitsTheTonePlaysCwAndUnkeys) {
  StartFw93(0xFF01);
  auto user = NewUser();
  StartVeskForUser("QZR0500001");
  ASSERT_NO_FATAL_FAILURE(Prepare(*user));
  ASSERT_NO_FATAL_FAILURE(Settle(*user));

  // Keyed once receiver 0's audio faded: the drive (25 % of 255 on a square-root scale), the
  // transmit frequency in tenths of Hz, then the transmitter on.
  size_t mark = Commands().size();
  EXPECT_TRUE(user->Command("tx_enable", {{"enabled", true}})["ok"]);
  auto keyed =
      OnlyCommands(AwaitCommand(mark, kTxSwitchCmd), {kDriveCmd, kTxFrequencyCmd, kTxSwitchCmd});
  ASSERT_EQ(CommandIds(keyed), (std::vector<uint16_t>{kDriveCmd, kTxFrequencyCmd, kTxSwitchCmd}));
  EXPECT_EQ(keyed[0].payload, Bytes{127});
  EXPECT_EQ(U64(keyed[1].payload), 70'500'000u);
  EXPECT_EQ(keyed[2].payload, Bytes{1});

  ToneTour(*user);

  // The keyer record as the radio takes it: switches and times in bytes, the rest in 16 bits;
  // iambic mode A with its dash dead zone; the break-in interval capped at 255. Signs go as one
  // word each (state, type, time held to 16 bits), all-zero ones dropped; the key's time is
  // capped at 16 bits.
  mark = Commands().size();
  PlayCw(*user);
  auto cw = OnlyCommands(AwaitCommand(mark, kCwKeyCmd, 2), {kCwParamCmd, kCwSignsCmd, kCwKeyCmd});
  ASSERT_EQ(CommandIds(cw),
            (std::vector<uint16_t>{kCwParamCmd, kCwSignsCmd, kCwKeyCmd, kCwKeyCmd}));
  EXPECT_EQ(cw[0].payload, (Bytes{1,   1, 1,  1, 255, 5,  // switches, interval, ramp
                                  138, 2, 22, 0, 60,  0,  // pitch 650, speed, dot
                                  180, 0, 60, 0, 50,  0,  // dash, pause, dead zone
                                  20,  0}));              // PTT delay
  EXPECT_EQ(cw[1].payload, (Bytes{1, 0, 60, 0, 1, 1, 0xFF, 0xFF, 0, 1, 60, 0}));
  EXPECT_EQ(cw[2].payload, (Bytes{1, 0, 30, 0}));
  EXPECT_EQ(cw[3].payload, (Bytes{0, 0, 0xFF, 0xFF}));

  // Back to receive: the drive to 0, then the transmitter off; the packets fall quiet.
  mark = Commands().size();
  EXPECT_TRUE(user->Command("tx_enable", {{"enabled", false}})["ok"]);
  auto unkeyed =
      OnlyCommands(AwaitCommand(mark, kTxSwitchCmd), {kDriveCmd, kTxFrequencyCmd, kTxSwitchCmd});
  ASSERT_EQ(CommandIds(unkeyed), (std::vector<uint16_t>{kDriveCmd, kTxSwitchCmd}));
  EXPECT_EQ(unkeyed[0].payload, Bytes{0});
  EXPECT_EQ(unkeyed[1].payload, Bytes{0});
  EXPECT_TRUE(AwaitTxQuiet(true));
  ExpectNoSanitizerReport(vesk_->Output());
}

// Transmit audio over the relay, a second at a time as the radio takes it: the relay's readers
// tell its frames from the cloud's and the user's envelopes by their first byte, so no line of
// ERROR comes of them, nor of the session's start and clean end.
TEST_F(Transmit, PcmOverTheRelayLogsNoError) {
  constexpr int kSeconds = 30;
  StartFw93(0xFF01);
  auto user = NewUser();
  VeskChild& vesk = StartVeskForUser("QZR0500001", {"VESK_LOG_LEVEL=INFO"});
  ASSERT_NO_FATAL_FAILURE(Prepare(*user));
  ASSERT_NO_FATAL_FAILURE(Settle(*user));
  const size_t mark = Commands().size();
  EXPECT_TRUE(user->Command("tx_enable", {{"enabled", true}})["ok"]);
  AwaitCommand(mark, kTxSwitchCmd);
  for (int s = 0; s < kSeconds; ++s) {
    const size_t from = Answered();
    const json sent = user->Step(ToneStep("pcm"));
    ASSERT_TRUE(sent["ok"]) << sent;
    // A second of packets at 48 kHz, 200 samples each.
    ASSERT_TRUE(common::testing::WaitUntil([&] { return Answered() >= from + 240; }, 20s));
  }
  EXPECT_GE(MeasureTone(Samples(mark), false).packets, 200u * kSeconds);
  EXPECT_TRUE(user->Command("tx_enable", {{"enabled", false}})["ok"]);
  ASSERT_TRUE(AwaitTxQuiet(false));
  // From its start to its end, a clean stop included.
  vesk.Signal(SIGTERM);
  EXPECT_EQ(vesk.Wait(10s), 0);
  const std::string out = vesk.Output();
  EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
}

// The Okt on the plain link keys with its own commands and takes the keyer values as they are.
TEST_F(Transmit, OktKeysTransmitsTheTonePlaysCwAndUnkeys) {
  ASSERT_NO_FATAL_FAILURE(StartPlain(tools::radiosim::kProductOkt, "okt"));
  auto user = NewUser();
  StartVeskForUser("QZR0300001");
  ASSERT_NO_FATAL_FAILURE(Prepare(*user));
  ASSERT_NO_FATAL_FAILURE(Settle(*user));

  // The drive and the transmit frequency, then the transmitter on, each a 32-bit or 64-bit
  // field.
  size_t mark = Commands().size();
  EXPECT_TRUE(user->Command("tx_enable", {{"enabled", true}})["ok"]);
  const std::initializer_list<uint16_t> keying = {kOktDriveCmd, kOktTxFrequencyCmd,
                                                  kOktTxSwitchCmd};
  auto keyed = OnlyCommands(AwaitCommand(mark, kOktTxSwitchCmd), keying);
  ASSERT_EQ(CommandIds(keyed), std::vector<uint16_t>(keying));
  EXPECT_EQ(keyed[0].payload, U32s({127}));
  EXPECT_EQ(keyed[1].payload.size(), 8u);
  EXPECT_EQ(U64(keyed[1].payload), 70'500'000u);
  EXPECT_EQ(keyed[2].payload, U32s({1}));

  ToneTour(*user);

  // The keyer record's 13 values unchanged, every sign as it came, the key's time in 32 bits.
  mark = Commands().size();
  PlayCw(*user);
  auto cw = OnlyCommands(AwaitCommand(mark, kOktCwKeyCmd, 2),
                         {kOktCwParamCmd, kOktCwSignsCmd, kOktCwKeyCmd});
  ASSERT_EQ(CommandIds(cw),
            (std::vector<uint16_t>{kOktCwParamCmd, kOktCwSignsCmd, kOktCwKeyCmd, kOktCwKeyCmd}));
  // Enable, iambic, reverse paddle, break-in and its interval, PTT delay, type, speed, pitch,
  // ramp, dot, dash, pause.
  EXPECT_EQ(cw[0].payload, U32s({1, 1, 1, 1, 1000, 20, 0, 22, 650, 5, 60, 180, 60}));
  EXPECT_EQ(cw[1].payload, (Bytes{1, 0, 60, 0, 0, 0, 0, 0, 1, 1, 0xFF, 0xFF, 0, 1, 60, 0}));
  EXPECT_EQ(cw[2].payload, U32s({1, 30}));
  EXPECT_EQ(cw[3].payload, U32s({0, 70000}));

  // Back to receive: the drive to 0, then the transmitter off.
  mark = Commands().size();
  EXPECT_TRUE(user->Command("tx_enable", {{"enabled", false}})["ok"]);
  auto unkeyed = OnlyCommands(AwaitCommand(mark, kOktTxSwitchCmd), keying);
  ASSERT_EQ(CommandIds(unkeyed), (std::vector<uint16_t>{kOktDriveCmd, kOktTxSwitchCmd}));
  EXPECT_EQ(unkeyed[0].payload, U32s({0}));
  EXPECT_EQ(unkeyed[1].payload, U32s({0}));
  EXPECT_TRUE(AwaitTxQuiet(true));
  ExpectNoSanitizerReport(vesk_->Output());
}

TEST_F(Transmit, ASessionDeniedTransmittingKeysNothingAndSendsNoAudio) {
  StartFw93(0xFF01);
  auto user = NewUser();
  StartVeskForUser("QZR0500001", {}, false);
  ASSERT_NO_FATAL_FAILURE(Prepare(*user));
  ASSERT_NO_FATAL_FAILURE(Settle(*user));
  const size_t mark = Commands().size();
  const size_t from = Answered();

  EXPECT_TRUE(user->Command("tx_enable", {{"enabled", true}})["ok"]);
  EXPECT_TRUE(user->Command("pa_key", {{"value", 1}})["ok"]);
  EXPECT_TRUE(user->Step(ToneStep("pcm"))["ok"]);
  EXPECT_TRUE(user->Command("cw_core_signs",
                            json::array({{{"state", 1}, {"type", 0}, {"time", 60}}}))["ok"]);
  EXPECT_TRUE(user->Command("cw_ext_key", {{"pressed", true}, {"ms", 30}})["ok"]);
  ASSERT_NO_FATAL_FAILURE(Settle(*user));
  const auto after = CommandsFrom(mark);
  EXPECT_TRUE(OnlyCommands(after, {kDriveCmd, kTxFrequencyCmd, kTxSwitchCmd, kPaKeyCmd, kCwKeyCmd,
                                   kCwSignsCmd})
                  .empty())
      << ::testing::PrintToString(CommandIds(after));

  // Longer than the tone would have played: every packet stays silent.
  ASSERT_TRUE(common::testing::WaitUntil([&] { return Answered() >= from + 360; }, 20s));
  double peak = 0;
  for (const Complex& s : Samples(from)) peak = std::max(peak, std::abs(s));
  EXPECT_EQ(peak, 0);
  ExpectNoSanitizerReport(vesk_->Output());
}

}  // namespace
