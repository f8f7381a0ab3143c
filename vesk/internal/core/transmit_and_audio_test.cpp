// The audio-format, keying, CW and antenna-tuner commands against the simulated radios over
// loopback: the session is built by the driver selection with the real drivers and streams, the
// commands run through the registry, and the test reads what the radio received and what reached
// the user (events, and the audio frames the session forwards, decoded with libFLAC and libopus).

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/test_ports.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/plain_radio.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/client/user/dataHandler/transmit.hpp"
#include "vesk/internal/core/build.hpp"
#include "vesk/internal/core/radio_test_rig.hpp"
#include "vesk/internal/device/commands/headers/client.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"
#include "vesk/internal/device/streams/modem_testing.hpp"
#include "vesk/internal/dsp/flac/libflac_peer.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::Bytes;
using tools::radiosim::CommandIds;
using tools::radiosim::Frame;
using tools::radiosim::Fw93Radio;
using tools::radiosim::OnlyCommands;

// Product codes the simulated radio is started with. The tests pair each with one serial: kZarn
// with QZR0500001, kBrek with QZR0600001 and kVek1 with QZR1000001.
constexpr uint16_t kZarn = 0xFF01, kBrek = 0xFF32, kVek1 = 0xFF22;
constexpr uint16_t kOktStream = 0xFFFE;
// The radio's command link runs one job at a time, each waiting up to its attempts for the
// answer: behind the start's replay on a starved machine, a frame can take this long to arrive.
constexpr auto kQueueDeadline = 30s;

// Fixture for one session over one simulated radio. A test opens a radio, which also builds the
// session and binds deps_; Command then runs handlers on the test's own thread, and Stream is
// added where a switch or audio is needed. Settled, CommandsFrom and AwaitCommand read the Fw93
// radio only; the Okt test reads plain_ itself.
class RadioSession : public ::testing::Test {
 protected:
  // The order matters: the streaming thread uses the radio, so it is joined first, and the device
  // is closed and released while its radio still runs. Every step checks for what an early failure
  // may have left unset.
  ~RadioSession() override {
    streaming_.request_stop();
    if (streaming_.joinable()) streaming_.join();
    if (set_) set_->closeDevice();
    set_.reset();
    cancel_();
    if (fw93_) fw93_->Stop();
    if (!secrets_.empty()) ::unlink(secrets_.c_str());
  }

  // A Fw93-family radio, or with kProductDDC30 the PirelDDC30, and the session over it.
  void OpenFw93(uint16_t product, const std::string& serial, uint8_t tunerVersion = 3) {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // secrets file.
    secrets_ = ::testing::TempDir() + "commands-" + std::to_string(::getpid()) + ".secrets";
    fw93_ = testing::StartSecureRadio(product, secrets_, tunerVersion);
    ASSERT_NE(fw93_, nullptr);
    Build(testing::LoopbackDevice(serial, fw93_->Port()));
  }

  void OpenOkt() {
    plain_ = tools::radiosim::StartPlainRadio({.product = tools::radiosim::kProductOkt});
    ASSERT_NE(plain_, nullptr);
    tools::radiosim::ScriptPlainModel(*plain_, "okt");
    const DeviceInfo d =
        testing::LoopbackDevice("QZR0300001", plain_->CommandPort(), hostPorts_.First());
    // The stream port is the one after the command port, which is why two neighbouring ports are
    // reserved: with a localPort of 40000 the datagrams go to 40001.
    oktStreamPort_ = std::stoi(d.localPort) + 1;
    Build(d);
  }

  // A failed ASSERT leaves only this function, so tests wrap the Open calls in
  // ASSERT_NO_FATAL_FAILURE to stop before they use an empty set_ or unbound deps_.
  void Build(const DeviceInfo& d) {
    auto set = testing::BuildOnLoopback(ctx_, conn_, *out_, tasks_, d);
    ASSERT_TRUE(set);
    set_ = std::move(*set);
    testing::BindDeps(deps_, *set_, conn_, *out_);
  }

  // Runs the handler synchronously and returns its own status. The name must be registered,
  // because the lookup's result is used directly; commands without arguments pass empty data.
  common::Status Command(std::string_view name, std::string_view data) {
    return client::user::dataHandler::registry().find(name)->second(ctx_, deps_, data);
  }

  // Receive datagrams for receiver 0 from the radio, about one per millisecond, until the test
  // ends: the audio that carries the RX/TX switch and the frames to the user.
  void Stream() {
    // The tone is encoded once and the same samples go out in every datagram; only the counter n
    // changes, and it wraps from 65535 to 0. The thread reads fw93_ and plain_, so neither may be
    // replaced while it runs.
    streaming_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::complex<double>> tone(tools::radiosim::kStreamPairs);
      for (size_t i = 0; i < tone.size(); ++i) tone[i] = std::polar(0.3, 0.2 * double(i));
      const Bytes iq = tools::radiosim::EncodeIq24(tone);
      for (uint16_t n = 0; !stop.stop_requested(); ++n) {
        if (fw93_) {
          fw93_->SendReceive(0, n, iq);
        } else {
          plain_->SendStream(
              tools::radiosim::EncodeStream(tools::radiosim::kProductOkt, kOktStream, n, 1, 0, iq),
              oktStreamPort_);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  // Waits until what was queued for the radio so far reached it (receiver 0's frequency, sent
  // behind it while streaming, came) and gives the count of its commands, from which the next
  // ones read.
  // Where the radio has read up to: a tuning of its own, one hertz from the last, follows every
  // frame sent before it (the start's replay too), so the index after it is the mark.
  size_t Settled() {
    // Rounding first gives a whole number of hertz, and the added one makes the value differ from
    // the current frequency, so an earlier tuning to that frequency is not taken for the marker.
    const double hz = std::round(deps_.driver->Frequency(0)) + 1;
    deps_.driver->SetFrequency(0, hz);
    // The radio gets the frequency in tenths of a hertz: 7050001 Hz is looked for as 70500010.
    const auto want = static_cast<uint64_t>(std::llround(hz * 10));
    size_t mark = 0;
    EXPECT_TRUE(fw93_->AwaitCommands(
        [&](const std::vector<Frame>& all) {
          for (size_t i = 0; i < all.size(); ++i) {
            // Command 5 carries the frequency in its first eight bytes, so shorter payloads are
            // passed over before U64At reads them.
            if (all[i].cmd != 5 || all[i].payload.size() < 8) continue;
            if (testing::U64At(all[i].payload, 0) == want) {
              // One past the marker, so that a slice taken from here leaves the marker itself out.
              // If the marker never comes, the expectation fails and the mark stays 0.
              mark = i + 1;
              return true;
            }
          }
          return false;
        },
        kQueueDeadline));
    return mark;
  }
  // Of the radio's commands, those from index `from` on.
  static std::vector<Frame> From(size_t from, const std::vector<Frame>& all) {
    // The clamp makes a start beyond the end give an empty list: from 12 with 10 commands yields
    // nothing instead of an iterator out of range.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // A snapshot that does not wait. To show that something was not sent, call Settled first, so
  // that whatever was queued before has arrived.
  std::vector<Frame> CommandsFrom(size_t from) { return From(from, fw93_->Commands()); }
  // Waits until the commands from `from` on hold a frame of cmd; returns them.
  std::vector<Frame> AwaitCommand(size_t from, uint16_t cmd, size_t count = 1) {
    std::vector<Frame> got;
    EXPECT_TRUE(fw93_->AwaitCommands(
        [&](const std::vector<Frame>& all) {
          // The predicate may run many times, so the slice is replaced on each run and not
          // appended to. It holds frames of other commands too; callers narrow it with
          // OnlyCommands.
          got = From(from, all);
          return std::ranges::count(got, cmd, &Frame::cmd) >= std::ptrdiff_t(count);
        },
        kQueueDeadline))
        << "command " << cmd;
    return got;
  }
  // Leaves out the binary writes, so streamed audio does not disturb checks on events.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& w : conn_.Writes()) {
      if (w.kind == client::MessageType::Text) out.push_back(w.data);
    }
    return out;
  }

  std::unique_ptr<Fw93Radio> fw93_;
  std::unique_ptr<tools::radiosim::Radio> plain_;
  common::testing::ReservedPorts hostPorts_{2};  // the plain link's, which vesk binds
  int oktStreamPort_ = 0;
  std::string secrets_;
  // ctx_ and cancel_ below are references into this pair, so it has to be declared before them.
  std::pair<common::Context, common::CancelFunc> run_ =
      common::WithCancel(common::Context::Background());
  common::Context& ctx_ = run_.first;
  common::CancelFunc& cancel_ = run_.second;
  // out_ is built over this connection, so conn_ is declared first and destroyed after it.
  client::user::dataHandler::testing::ScriptedConn conn_;
  device::outbox::testing::ServedOutbox out_{conn_};
  TaskQueue tasks_{kTaskQueueSize};
  // Optional so that a test can drop one session and open another radio in the same fixture.
  std::optional<deviceSet> set_;
  client::user::dataHandler::Deps deps_;
  std::jthread streaming_;
};

// --- keying -----------------------------------------------------------------------------

TEST_F(RadioSession, Fw93KeysOnceReceiverZeroFadedAndUnkeysAfterTheDelay) {
  ASSERT_NO_FATAL_FAILURE(OpenFw93(kZarn, "QZR0500001"));
  ASSERT_TRUE(Command("trx_delays", R"({"rx2tx":10,"tx2rx":10})"));
  ASSERT_TRUE(Command("tx_power", R"({"value":50})"));
  ASSERT_TRUE(Command("start", ""));
  Stream();
  // The clock never moves: tx_enable can only return because the switch reached the radio.
  common::ManualClock still;
  deps_.clock = &still;
  // Taken after start and Stream, so the frames that start replays lie before the mark and cannot
  // be mistaken for the keying.
  size_t mark = Settled();
  ASSERT_TRUE(Command("tx_enable", R"({"enabled":true})"));
  // Command 16, the switch, is expected last, so waiting for it also brings in the 17 and 15 sent
  // ahead of it.
  auto keyed = OnlyCommands(AwaitCommand(mark, 16), {15, 16, 17});
  ASSERT_EQ(CommandIds(keyed), (std::vector<uint16_t>{17, 15, 16}));
  // The power scale is not linear: tx_power 50 arrives here as 180, while 100 arrives as 255 in
  // the Okt test.
  EXPECT_EQ(keyed[0].payload, Bytes{180});
  EXPECT_EQ(keyed[2].payload.at(0), 1);
  EXPECT_TRUE(deps_.streams->RxTx()->Transmitting());

  // A fresh mark is needed, or the wait for command 16 would be met at once by the frame that
  // keyed the radio.
  mark = Settled();
  ASSERT_TRUE(Command("tx_enable", R"({"enabled":false})"));
  auto unkeyed = OnlyCommands(AwaitCommand(mark, 16), {15, 16, 17});
  // Unkeying sends the power down to 0 before the switch opens, and no command 15 goes with it.
  ASSERT_EQ(CommandIds(unkeyed), (std::vector<uint16_t>{17, 16}));
  EXPECT_EQ(unkeyed[0].payload, Bytes{0});
  EXPECT_EQ(unkeyed[1].payload.at(0), 0);
  EXPECT_FALSE(deps_.streams->RxTx()->Transmitting());
}

TEST_F(RadioSession, OktKeysWithPowerFrequencyThenTheSwitch) {
  ASSERT_NO_FATAL_FAILURE(OpenOkt());
  ASSERT_TRUE(Command("trx_delays", R"({"rx2tx":10,"tx2rx":10})"));
  ASSERT_TRUE(Command("tx_power", R"({"value":100})"));
  ASSERT_TRUE(Command("tx_frequency", R"({"value":7050000})"));
  ASSERT_TRUE(Command("start", ""));
  Stream();
  common::ManualClock still;
  deps_.clock = &still;
  // Settled works on the Fw93 link only, so the mark here is simply the number of requests
  // received so far. The filter below then picks out the three commands of interest.
  const size_t mark = tools::radiosim::PlainRequests(*plain_).size();
  ASSERT_TRUE(Command("tx_enable", R"({"enabled":true})"));
  std::vector<tools::radiosim::PlainRequest> keyed;
  ASSERT_TRUE(tools::radiosim::AwaitPlainRequests(*plain_, [&](const auto& all) {
    keyed.clear();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i].frame.cmd == 15 || all[i].frame.cmd == 8 || all[i].frame.cmd == 5) {
        keyed.push_back(all[i]);
      }
    }
    return keyed.size() >= 3;
  }));
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_EQ(keyed[0].frame.cmd, 15);
  EXPECT_EQ(keyed[0].frame.payload, (Bytes{255, 0, 0, 0}));
  EXPECT_EQ(keyed[1].frame.cmd, 8);
  // Command numbers differ between the links: here 8 is the frequency and 5 the switch, whereas on
  // the Fw93 link 5 is the frequency and 16 the switch.
  EXPECT_EQ(keyed[2].frame.cmd, 5);
  EXPECT_EQ(keyed[2].frame.payload, (Bytes{1, 0, 0, 0}));
}

TEST_F(RadioSession, TxEnableGivesUpAfterOneSecondWhenTheRadioCarriesNoAudio) {
  // Stream is not called, so no audio carries the switch and tx_enable can only return by running
  // out its wait on the clock.
  ASSERT_NO_FATAL_FAILURE(OpenFw93(kZarn, "QZR0500001"));
  ASSERT_TRUE(Command("start", ""));
  common::ManualClock clock;
  deps_.clock = &clock;
  const size_t mark = Settled();
  std::atomic<bool> done = false;
  std::jthread keying([&] {
    // Giving up is not an error: the command still returns success.
    EXPECT_TRUE(Command("tx_enable", R"({"enabled":true})"));
    done = true;
  });
  // The command must already be waiting on the clock before time moves, or the advance would not
  // count towards its wait.
  ASSERT_TRUE(clock.AwaitPending(1));
  // 999 ms must leave it waiting, and the next 1 ms completes the second. The join then returns
  // only if the command did.
  clock.Advance(999ms);
  EXPECT_FALSE(done);
  clock.Advance(1ms);
  keying.join();
  (void)Settled();
  // The Settled call above puts a marker behind anything the command might have sent, so an empty
  // list here means that nothing was sent and not that it is still on its way.
  EXPECT_TRUE(OnlyCommands(CommandsFrom(mark), {15, 16, 17}).empty());
}

TEST_F(RadioSession, AReceiveOnlySessionSendsNothingToKey) {
  logs::Capture cap;
  ASSERT_NO_FATAL_FAILURE(OpenFw93(kZarn, "QZR0500001"));
  ASSERT_TRUE(Command("start", ""));
  // Set in deps_ after the session is built; the handlers read it when a command runs.
  deps_.restrictions.txEnabled = false;
  Stream();
  const size_t mark = Settled();
  ASSERT_TRUE(Command("tx_enable", R"({"enabled":true})"));
  ASSERT_TRUE(Command("cw_ext_key", R"({"pressed":true,"ms":30})"));
  ASSERT_TRUE(Command("cw_core_signs", R"([{"state":1,"type":0,"time":60}])"));
  const size_t after = Settled();
  EXPECT_TRUE(OnlyCommands(CommandsFrom(mark), {15, 16, 17, 52, 62}).empty())
      << ::testing::PrintToString(CommandIds(CommandsFrom(mark)));
  // The marker of the second Settled is the one frame allowed between the marks: with mark 40 it
  // sits at index 40 and after is 41. This also catches commands that the list above does not
  // name.
  EXPECT_EQ(after - mark, 1u) << "only the marker";
  EXPECT_EQ(cap.Count("handleEnableTx:tx disabled for this session"), 1u);
  EXPECT_FALSE(deps_.streams->RxTx()->Transmitting());
}

// --- CW ---------------------------------------------------------------------------------

TEST_F(RadioSession, KeyerRecordSignsAndExternalKeyReachTheRadio) {
  ASSERT_NO_FATAL_FAILURE(OpenFw93(kZarn, "QZR0500001"));
  ASSERT_TRUE(Command("start", ""));
  size_t mark = Settled();
  for (bool breakIn : {true, false}) {
    SCOPED_TRACE(breakIn);
    ASSERT_TRUE(Command("cw_param", common::Sprintf(R"({"enabled":true,"break_in_enabled":%v,
        "break_in_timeout":7,"pitch":650,"speed":22,"ramp":5})",
                                                    breakIn)));
    auto got = OnlyCommands(AwaitCommand(mark, 49), {49});
    ASSERT_EQ(got.size(), 1u);
    const Bytes& p = got[0].payload;
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p[0], 1);        // Enable
    EXPECT_EQ(p[3], breakIn);  // BreakIn
    EXPECT_EQ(p[4], 7);        // BreakInterval
    EXPECT_EQ(p[5], 5);        // Tau
    EXPECT_EQ(tools::radiosim::Get16(p, 6), 650);
    EXPECT_EQ(tools::radiosim::Get16(p, 8), 22);
    // Moves past this turn's record, so the second turn finds exactly one command 49 and not the
    // first turn's again.
    mark = fw93_->Commands().size();
  }

  std::string list = "[";
  for (int i = 0; i < 45; ++i) {
    // Types alternate and times run from 60 to 104, so a lost, repeated or reordered sign shows up
    // in the comparison below.
    list += common::Sprintf(R"(%s{"state":1,"type":%d,"time":%d})", i ? "," : "", i % 2, 60 + i);
  }
  ASSERT_TRUE(Command("cw_core_signs", list + "]"));
  auto signs = OnlyCommands(AwaitCommand(mark, 62, 3), {62});
  ASSERT_EQ(signs.size(), 3u);
  // Signs travel at most 20 to a frame, four bytes each: 45 signs make frames of 20, 20 and 5,
  // that is 80, 80 and 20 bytes.
  EXPECT_EQ(signs[0].payload.size(), 80u);
  EXPECT_EQ(signs[1].payload.size(), 80u);
  EXPECT_EQ(signs[2].payload.size(), 20u);
  // Each sign as the word State | Type << 8 | Time << 16, in the user's order.
  for (int i = 0; i < 45; ++i) {
    // Sign 27, for example, is in frame 1 at byte 28, with type 1 and time 87.
    const Bytes& p = signs[i / 20].payload;
    const size_t at = 4 * (i % 20);
    EXPECT_EQ(p[at], 1);
    EXPECT_EQ(p[at + 1], i % 2);
    EXPECT_EQ(tools::radiosim::Get16(p, at + 2), 60 + i);
  }

  mark = fw93_->Commands().size();
  ASSERT_TRUE(Command("cw_ext_key", R"({"pressed":true,"ms":30})"));
  ASSERT_TRUE(Command("cw_ext_key", R"({"pressed":false,"ms":-1})"));
  auto keys = OnlyCommands(AwaitCommand(mark, 52, 2), {52});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].payload, (Bytes{1, 0, 30, 0}));
  // The duration sits in the last two bytes, low byte first; the -1 of the release arrives as 0.
  EXPECT_EQ(keys[1].payload, (Bytes{0, 0, 0, 0}));
}

TEST_F(RadioSession, CwParamOnAReceiverStillSetsEveryPitch) {
  ASSERT_NO_FATAL_FAILURE(OpenFw93(tools::radiosim::kProductDDC30, "QZR0100001"));
  // This model has no CW driver, so cw_param has no keyer to set, yet the pitch must still reach
  // the demodulators.
  ASSERT_EQ(deps_.cw, nullptr);
  ASSERT_TRUE(Command("cw_param", R"({"enabled":true,"pitch":640})"));
  for (int i = 0; i < deps_.streams->Receivers(); ++i) {
    auto& m = dynamic_cast<device::streams::ModemsManager&>(
        deps_.streams->Receiver(i)->Control().Modem(0));
    EXPECT_EQ(device::streams::ModemsProbe::ParamsOf(m).demod.CwPitch, 640) << i;
  }
  // Guards the loop above, which would pass without checking anything if there were no receivers.
  EXPECT_GT(deps_.streams->Receivers(), 1);
}

// --- antenna tuner ----------------------------------------------------------------------

TEST_F(RadioSession, AtuAvailableWithAnAnsweringTunerOnly) {
  struct Case {
    uint16_t product;
    const char* serial;
    uint8_t tunerVersion;
    std::string_view want;
  };
  // Both conditions are covered: kBrek with version 255 has a tuner that does not answer, and
  // kZarn has no tuner support even with version 3.
  const Case cases[] = {{kBrek, "QZR0600001", 3, client::user::dataHandler::kAtuAvailable},
                        {kVek1, "QZR1000001", 3, client::user::dataHandler::kAtuAvailable},
                        {kBrek, "QZR0600001", 255, client::user::dataHandler::kAtuUnavailable},
                        {kZarn, "QZR0500001", 3, client::user::dataHandler::kAtuUnavailable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial + std::to_string(c.tunerVersion));
    ASSERT_NO_FATAL_FAILURE(OpenFw93(c.product, c.serial, c.tunerVersion));
    conn_.Clear();
    ASSERT_TRUE(Command("atu_available", ""));
    EXPECT_EQ(Texts(), std::vector<std::string>{std::string(c.want)});
    // Done by hand in each turn, since the fixture's destructor only cleans up the last session.
    // The order is the same: device first, then its radio.
    set_->closeDevice();
    set_.reset();
    fw93_->Stop();
  }
}

TEST_F(RadioSession, AtuParamSetsTheTunerOrAnswersItsIdentity) {
  for (auto [product, serial, cmd] : {std::tuple{kBrek, "QZR0600001", uint16_t{46}},
                                      std::tuple{kVek1, "QZR1000001", uint16_t{56}}}) {
    SCOPED_TRACE(serial);
    ASSERT_NO_FATAL_FAILURE(OpenFw93(product, serial));
    ASSERT_TRUE(Command("start", ""));
    conn_.Clear();
    const size_t mark = Settled();
    // With l, c and direct all given the tuner is set and the user gets no reply. Without direct,
    // as further down, nothing is set and the tuner's identity comes back instead.
    ASSERT_TRUE(Command("atu_param", R"({"l":10,"c":20,"direct":0})"));
    auto set = OnlyCommands(AwaitCommand(mark, cmd), {cmd});
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].payload[0], 10);
    // The two tuners lay out their payload differently: c is byte 2 in command 46 and byte 1 in
    // command 56.
    EXPECT_EQ(set[0].payload[cmd == 46 ? 2 : 1], 20);
    EXPECT_TRUE(Texts().empty()) << ::testing::PrintToString(Texts());

    ASSERT_TRUE(Command("atu_param", R"({"l":10,"c":20})"));
    auto info = set_->tunerDriver->TunerInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(Texts(), std::vector<std::string>{R"({"event":"atu_info","data":)" + *info + "}"});
    set_->closeDevice();
    set_.reset();
    fw93_->Stop();
  }
  // With a tuner that does not answer there is no identity to send, so the command fails and the
  // user gets no text.
  ASSERT_NO_FATAL_FAILURE(OpenFw93(kBrek, "QZR0600001", 255));
  conn_.Clear();
  auto st = Command("atu_param", R"({"l":10})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "nil tuner info");
  EXPECT_TRUE(Texts().empty());
}

// --- bad input --------------------------------------------------------------------------

TEST_F(RadioSession, BadInputOnAStoppedRadioGivesTheErrorOrWarningOnly) {
  ASSERT_NO_FATAL_FAILURE(OpenFw93(kZarn, "QZR0500001"));
  client::user::dataHandler::testing::InstantClock
      instant;  // the radio streams nothing: no switch to wait for
  deps_.clock = &instant;
  const size_t mark = fw93_->Commands().size();
  std::string signs = "[";
  for (int i = 0; i < 1000; ++i) signs += std::string(i ? "," : "") + R"({"state":1,"time":60})";
  signs += "]";
  struct Case {
    std::string name, data, err, reply;  // err "": succeeds; reply: a text the user then has
  };
  // The cases sit on both sides of each limit. Receivers run from 0 to 2, so -1 and 3 fail while 2
  // gets as far as the codec warning. 2147483647 parses and is then warned about, but 9999999999
  // does not parse at all; likewise a pitch of 4294967295 is accepted and -5 is not.
  const Case cases[] = {
      {"audio_format", R"({"receiver":-1,"codec":"pcm"})", "address: receiver -1, device has 3",
       ""},
      {"audio_format", R"({"receiver":3,"codec":"pcm"})", "address: receiver 3, device has 3", ""},
      {"audio_format", R"({"receiver":2,"codec":"mp3","sample_rate":48000,"channels":1})", "",
       R"("warning":"codec_out_of_range")"},
      {"audio_flac_block", R"({"receiver":0,"value":2147483647})", "",
       R"("warning":"flac_block_ms_out_of_range")"},
      {"audio_flac_level", R"({"receiver":0,"value":9999999999})", "unmarshal data: ", ""},
      {"tx_enable", R"({"enabled":"yes"})", "unmarshal data: ", ""},
      {"tx_enable", R"({"enabled":true})", "", ""},
      {"tx_enable", R"({"enabled":false})", "", ""},
      {"cw_param", R"({"pitch":-5})", "unmarshal data: ", ""},
      {"cw_param", R"({"pitch":4294967295,"speed":4294967295,"break_in_enabled":true})", "", ""},
      {"cw_core_signs", signs, "", ""},
      {"cw_ext_key", R"({"pressed":true,"ms":99999999999})", "unmarshal data: ", ""},
      {"atu_param", R"({"l":-1,"c":70000,"direct":300})", "",
       std::string(client::user::dataHandler::kAtuUnavailable)},
      {"atu_available", "", "", std::string(client::user::dataHandler::kAtuUnavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data.substr(0, 80));
    conn_.Clear();
    auto st = Command(c.name, c.data);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // Only the start is compared, because the parser's own detail follows "unmarshal data: ".
      EXPECT_TRUE(st.error().Message().starts_with(c.err)) << st.error().Message();
    }
    auto texts = Texts();
    if (c.reply.empty()) {
      EXPECT_TRUE(texts.empty()) << ::testing::PrintToString(texts);
    } else {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NE(texts[0].find(c.reply), std::string::npos) << texts[0];
    }
  }
  EXPECT_FALSE(deps_.driver->IsStarted());
  // The signs go out at once, in 50 chunks; nothing keyed the stopped radio.
  auto sent = AwaitCommand(mark, 62, 50);
  // The 1000 signs at 20 to a frame give the 50 frames awaited. The list also covers the tx_enable
  // cases, which must have sent neither power nor switch.
  EXPECT_TRUE(OnlyCommands(sent, {16, 17}).empty()) << ::testing::PrintToString(CommandIds(sent));
}

// --- audio format -----------------------------------------------------------------------

struct audioFrame {
  device::commands::headers::Client header;
  std::vector<uint8_t> payload;
};

TEST_F(RadioSession, AudioFramesCarryTheNewFormatAndDecode) {
  ASSERT_NO_FATAL_FAILURE(OpenFw93(kZarn, "QZR0500001"));
  out_.Stop();  // the session's writer serves the outbox from here on
  // Started only after out_ has stopped, so that the outbox has a single writer and the frames
  // keep their order.
  set_->device->Start(ctx_);
  ASSERT_TRUE(Command("start", ""));
  Stream();
  struct Case {
    std::string data;
    uint8_t codec;
    uint32_t rate;
    uint8_t channels;
  };
  const Case cases[] = {
      {R"({"receiver":0,"codec":"flac","sample_rate":24000,"channels":2})", 2, 24000, 2},
      {R"({"receiver":0,"codec":"opus","sample_rate":16000,"channels":1})", 1, 16000, 1},
      {R"({"receiver":0,"codec":"pcm","sample_rate":8000,"channels":1})", 3, 8000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    conn_.Clear();
    ASSERT_TRUE(Command("audio_format", c.data));
    // Frames of receiver 0's main channel from the first one in the new codec on.
    std::vector<audioFrame> frames;
    ASSERT_TRUE(conn_.AwaitWritesWhere([&](const auto& writes) {
      // Each run of the predicate goes through all writes again, so the list is rebuilt from
      // empty.
      frames.clear();
      for (const auto& w : writes) {
        if (w.kind != client::MessageType::Binary) continue;
        auto parsed = device::commands::headers::ParseClient(
            std::span(reinterpret_cast<const uint8_t*>(w.data.data()), w.data.size()));
        if (!parsed || parsed->header.Type != device::commands::headers::kAudioFrame ||
            parsed->header.Receiver != 0 || parsed->header.Channel != 0) {
          continue;
        }
        // Frames in the old codec may still arrive after the command and are skipped, but only
        // until the first new one. After that everything is kept, so a fall back to the old codec
        // fails the checks below.
        if (frames.empty() && parsed->header.Codec != c.codec) continue;
        frames.push_back({parsed->header, {parsed->payload.begin(), parsed->payload.end()}});
      }
      return frames.size() >= 3;
    }));
    for (const auto& f : frames) {
      EXPECT_EQ(f.header.Codec, c.codec);
      EXPECT_EQ(f.header.SampleRate, c.rate);
      EXPECT_EQ(f.header.AudioChannels, c.channels);
    }
    const auto& f = frames[1];
    if (c.codec == 2) {
      // FLAC blocks last 50 ms: at 24000 Hz that is 1200 samples per channel, 2400 in all for two
      // channels.
      const unsigned block = 50 * c.rate / 1000;
      auto decoded = dsp::flac::peer::DecodeBareFrame(f.payload, block, c.rate, c.channels);
      EXPECT_EQ(decoded.error, "");
      EXPECT_EQ(decoded.samples.size(), block * c.channels);
    } else if (c.codec == 1) {
      int err = 0;
      OpusDecoder* dec = opus_decoder_create(static_cast<opus_int32>(c.rate), c.channels, &err);
      ASSERT_EQ(err, OPUS_OK);
      // 5760 samples per channel is 120 ms at 48 kHz, the longest an Opus packet can be, so the
      // buffer holds any packet.
      std::vector<float> pcm(5760 * c.channels);
      const int n = opus_decode_float(
          dec, f.payload.data(), static_cast<opus_int32>(f.payload.size()), pcm.data(), 5760, 0);
      opus_decoder_destroy(dec);
      EXPECT_EQ(n, static_cast<int>(c.rate / 100));  // 10 ms frames
    } else {
      // At 8000 Hz mono this is 80 samples of two bytes, 160 bytes.
      EXPECT_EQ(f.payload.size(), c.rate / 100 * 2 * c.channels);  // 10 ms of 16-bit samples
    }
    auto texts = Texts();
    auto reply = std::ranges::find_if(
        texts, [](const std::string& t) { return t.starts_with(R"({"event":"audio_format")"); });
    // Other events may share the connection, so the reply is searched for by its start and must
    // exist before it is read.
    ASSERT_NE(reply, texts.end());
    EXPECT_EQ(reply->find("warning"), std::string::npos) << *reply;
  }
}

}  // namespace
}  // namespace vesk::core
