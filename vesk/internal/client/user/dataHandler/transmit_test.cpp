/*
 * Drives the transmit commands by name with JSON data and checks the recorded hardware calls, the
 * answers on the connection and the log lines. For tx_enable, Pump plays the streaming radio that
 * carries a switch through, and Keying runs the blocking command on a second thread while the test
 * holds a ManualClock. The other tests run on the test's own thread, mostly as tables or lists of
 * inputs with the exact text expected.
 */
#include "vesk/internal/client/user/dataHandler/transmit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/device/streams/modem_testing.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::client::user::dataHandler {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using testing::RunCommand;
using Calls = std::vector<std::string>;

// The control interface offers the pitch for setting; the probe reads it back from the manager
// behind it. The dynamic_cast throws if the modem is of another type.
double pitchOf(dsp::modem::ModemControl& m) {
  return device::streams::ModemsProbe::ParamsOf(dynamic_cast<device::streams::ModemsManager&>(m))
      .demod.CwPitch;
}

// Receiver 0's audio blocks through the switcher, as a streaming radio carries them.
struct Pump {
  // The block is filled anew in each round, so Process gets 480 fresh samples whatever it did to
  // the last ones. The jthread asks for the stop and joins when Pump is destroyed, so declare a
  // Pump after the fixture whose switcher it uses.
  explicit Pump(device::streams::Switcher& sw)
      : thread([&sw](std::stop_token stop) {
          std::vector<std::complex<double>> block;
          while (!stop.stop_requested()) {
            block.assign(480, {1, 0});
            sw.Process(block);
            std::this_thread::yield();
          }
        }) {}
  std::jthread thread;
};

// tx_enable on its own thread, so the test can move the clock while it waits.
struct Keying {
  // thread is the last member, so st and done exist before the command can write them. st is a
  // plain value and may be read only after the join; done is atomic and may be read while the
  // command runs.
  Keying(Fixture& f, bool on)
      : thread([&f, on, this] {
          st = RunCommand(f, "tx_enable", on ? R"({"enabled":true})" : R"({"enabled":false})");
          done = true;
        }) {}
  common::Status st;
  std::atomic<bool> done = false;
  std::jthread thread;
};

// The right is tested before anything else: neither Tx.Clear nor a switch may show.
TEST(EnableTx, WithoutTheRightOnlyTheWarning) {
  logs::Capture cap;
  Fixture f(2, /*txEnabled=*/false);
  ASSERT_TRUE(RunCommand(f, "tx_enable", R"({"enabled":true})"));
  EXPECT_EQ(cap.Count("handleEnableTx:tx disabled for this session"), 1u);
  EXPECT_TRUE(f.rec.Calls().empty());
  EXPECT_FALSE(f.switcher->Transmitting());
}

TEST(EnableTx, ReturnsWhenTheSwitchReachedTheRadio) {
  common::ManualClock clock;
  Fixture f;
  f.deps.clock = &clock;
  f.switcher->SetRxToTxDelay(10);
  f.switcher->SetTxToRxDelay(10);
  Pump pump(*f.switcher);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    f.rec.Clear();
    Keying k(f, on);
    k.thread.join();  // no clock move: only the switch can end the wait
    EXPECT_TRUE(k.st);
    // Exactly two lines in this order: the held audio is dropped before the radio changes over.
    EXPECT_EQ(f.rec.Calls(), (Calls{"Tx.Clear", common::Sprintf("SetTxEnable %v", on)}));
  }
}

// There is no Pump here, so nothing carries the switch to the radio and the clock alone can end
// the wait.
TEST(EnableTx, GivesUpAfterOneSecondWithoutAudio) {
  common::ManualClock clock;
  Fixture f;
  f.deps.clock = &clock;
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    Keying k(f, on);
    // Waits until the command has armed its timer. Moving the clock earlier would not count
    // towards the timer, and the steps below would fall short of its end.
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(999ms);
    EXPECT_FALSE(k.done);
    clock.Advance(1ms);
    k.thread.join();
    EXPECT_TRUE(k.st);
  }
  // One Tx.Clear for each direction and no SetTxEnable: the command gave up, yet the radio was
  // never switched.
  EXPECT_EQ(f.rec.Calls(), (Calls{"Tx.Clear", "Tx.Clear"}));
  EXPECT_FALSE(f.switcher->Transmitting());
}

TEST(CwParams, FillsTheKeyerRecordAndEveryPitch) {
  Fixture f(3);
  ASSERT_TRUE(
      RunCommand(f, "cw_param", R"({"enabled":true,"break_in_enabled":true,"break_in_timeout":2,
      "cw_ptt_delay":3,"pitch":650,"dot":4,"dash":5,"dash_dot_pause":6,"pause":7,"ramp":8,
      "iambic":true,"reverse_paddle":true,"type_b":true,"speed":25,"macros_speed":9,
      "macros_delay":10})"));
  // The numbers differ from each other so that swapped fields show. ramp 8 lands in Tau and
  // dash_dot_pause 6 in Pause, while pause 7, macros_speed 9 and macros_delay 10 reach no field.
  EXPECT_EQ(f.rec.Calls(), Calls{"SetCwParams 1 1 1 1 2 3 1 25 650 8 4 5 6"});
  for (auto& c : f.channels) EXPECT_EQ(pitchOf(c.rx->Modem()), 650);

  // Without a keyer the receivers still take the pitch; break-in off reaches the record as 0.
  Fixture n(2);
  ASSERT_TRUE(RunCommand(n, "cw_param", R"({"pitch":800,"break_in_enabled":false})"));
  EXPECT_EQ(n.rec.Calls(), Calls{"SetCwParams 0 0 0 0 0 0 0 0 800 0 0 0 0"});
  n.deps.cw = nullptr;
  ASSERT_TRUE(RunCommand(n, "cw_param", R"({"pitch":720})"));
  // Still the one line from the command before: without a keyer nothing was added.
  EXPECT_EQ(n.rec.Calls().size(), 1u);
  for (auto& c : n.channels) EXPECT_EQ(pitchOf(c.rx->Modem()), 720);
  // The handler has no failing path, so the refusal of a negative pitch comes from the step before
  // it.
  EXPECT_FALSE(RunCommand(n, "cw_param", R"({"pitch":-1})"));
}

TEST(CwSigns, ChunksOfTwentyInOrder) {
  Fixture f;
  std::string list = "[";
  for (int i = 0; i < 45; ++i) {
    // time is different for every sign, so a lost, doubled or swapped sign shows in the text.
    list += common::Sprintf(R"(%s{"state":%d,"type":%d,"time":%d})", i ? "," : "", i % 2, i % 3,
                            100 + i);
  }
  list += "]";
  ASSERT_TRUE(RunCommand(f, "cw_core_signs", list));
  auto calls = f.rec.Calls();
  ASSERT_EQ(calls.size(), 3u);
  std::string want[3];
  for (int i = 0; i < 45; ++i) {
    // Signs 0 to 19 go to the first text, 20 to 39 to the second and the last five to the third,
    // whose Length is 5 * 4 = 20.
    std::string& w = want[i / 20];
    w += common::Sprintf("%s%d:%d:%d", w.empty() ? "" : " ", i % 2, i % 3, 100 + i);
  }
  EXPECT_EQ(calls[0], "AddSigns 80 [" + want[0] + "]");
  EXPECT_EQ(calls[1], "AddSigns 80 [" + want[1] + "]");
  EXPECT_EQ(calls[2], "AddSigns 20 [" + want[2] + "]");
}

TEST(CwSigns, NarrowingSaturatesAndNothingToSendSendsNothing) {
  Fixture f;
  ASSERT_TRUE(RunCommand(f, "cw_core_signs",
                         R"([{"state":-1,"type":256,"time":70000},{"state":255,"type":-7,"time":-1},
                      {"state":2147483647,"type":0,"time":65535}])"));
  // Each value is clamped on its own: -1 gives 0, 256 gives 255 and 70000 gives 65535, while 255
  // and 65535 pass unchanged. Three signs make a Length of 12.
  EXPECT_EQ(f.rec.Calls(), Calls{"AddSigns 12 [0:255:65535 255:0:0 255:0:65535]"});
  f.rec.Clear();
  for (std::string data : {"[]", "null", ""}) {
    SCOPED_TRACE(data);
    ASSERT_TRUE(RunCommand(f, "cw_core_signs", data));
  }
  EXPECT_FALSE(RunCommand(f, "cw_core_signs", R"({"state":1})"));
  // 4294967296 is 2 to the power of 32 and does not fit a 32-bit integer, so it is refused as a
  // whole and not clamped as 70000 is.
  EXPECT_FALSE(RunCommand(f, "cw_core_signs", R"([{"time":4294967296}])"));
  f.deps.cw = nullptr;
  ASSERT_TRUE(RunCommand(f, "cw_core_signs", R"([{"state":1,"type":0,"time":60}])"));
  // Covers everything since the Clear: the empty lists, the refused data and the missing keyer.
  EXPECT_TRUE(f.rec.Calls().empty());
}

TEST(CwExt, KeyRecordSaturates) {
  Fixture f;
  ASSERT_TRUE(RunCommand(f, "cw_ext_key", R"({"pressed":true,"ms":-1})"));
  ASSERT_TRUE(RunCommand(f, "cw_ext_key", R"({"pressed":false,"ms":2147483647})"));
  ASSERT_TRUE(RunCommand(f, "cw_ext_key", ""));
  // The last line comes from empty data, which counts as a key not pressed and 0 ms.
  EXPECT_EQ(f.rec.Calls(), (Calls{"SetCwExt 1 0", "SetCwExt 0 2147483647", "SetCwExt 0 0"}));
  EXPECT_FALSE(RunCommand(f, "cw_ext_key", R"({"ms":4294967296})"));
  f.deps.cw = nullptr;
  f.rec.Clear();
  ASSERT_TRUE(RunCommand(f, "cw_ext_key", R"({"pressed":true,"ms":30})"));
  EXPECT_TRUE(f.rec.Calls().empty());
}

TEST(AtuAvailable, AnswersWhetherATunerAnswered) {
  EXPECT_EQ(kAtuUnavailable.size(), 50u);
  EXPECT_EQ(kAtuAvailable.size(), 49u);
  logs::Capture cap;
  struct Case {
    bool tuner;
    std::optional<std::string> info;
    std::string_view want;
  };
  // No tuner object and a tuner without an identity must give the same answer.
  const Case cases[] = {{false, std::nullopt, kAtuUnavailable},
                        {true, std::nullopt, kAtuUnavailable},
                        {true, R"({"id":1})", kAtuAvailable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    cap.Clear();
    Fixture f;
    f.tuner.info = c.info;
    if (!c.tuner) f.deps.tuner = nullptr;
    ASSERT_TRUE(RunCommand(f, "atu_available", ""));
    auto w = f.conn.Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].data, c.want);
    const bool on = c.want == kAtuAvailable;
    EXPECT_EQ(cap.Count(common::Sprintf("atu_available: sent enabled %v", on)), 1u);
    EXPECT_EQ(cap.Count(common::Sprintf("atu_available: sent enabled %v", !on)), 0u);
  }
  cap.Clear();
  Fixture f;
  f.conn.FailNextWrites(1);
  auto st = RunCommand(f, "atu_available", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write atu available: broken pipe");
  // The log line reports an answer as sent, so a failed write must not produce it.
  EXPECT_EQ(cap.Count("atu_available: sent"), 0u);
}

TEST(AtuParam, SettingOrIdentity) {
  constexpr std::string_view identity =
      R"({"id":7,"boot":1,"version":3,"revision":2,"serial":123,"date":"2024-01-02"})";
  struct Case {
    std::string data;
    std::optional<std::string> info;
    std::string call, reply, err;  // "" for none
  };
  // Three fields make a setting, which gives a call and no answer; fewer, or a null among them,
  // make a query. The last two rows fail at different steps: a broken identity when the event is
  // built, and 2147483648, one above the 32-bit maximum, when the data is decoded.
  const Case cases[] = {
      {R"({"l":10,"c":20,"direct":0})", std::string(identity), "Tuner.SetParam 10 20 0", "", ""},
      {R"({"l":-1,"c":70000,"direct":300})", std::nullopt, "Tuner.SetParam 0 65535 255", "", ""},
      {R"({"l":10,"c":20})", std::string(identity), "",
       R"({"event":"atu_info","data":)" + std::string(identity) + "}", ""},
      {R"({"l":10,"c":20})", std::nullopt, "", "", "nil tuner info"},
      {R"({"l":10,"c":20,"direct":null})", std::nullopt, "", "", "nil tuner info"},
      {"", std::string("{\"id\":"), "", "", "marshal tuner info: "},
      {R"({"l":2147483648})", std::nullopt, "", "", "unmarshal data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Fixture f;
    f.tuner.info = c.info;
    auto st = RunCommand(f, "atu_param", c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(c.err)) << st.error().Message();
    }
    EXPECT_EQ(f.rec.Calls(), c.call.empty() ? Calls{} : Calls{c.call});
    auto w = f.conn.Writes();
    if (c.reply.empty()) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].data, c.reply);
    }
  }
  Fixture f;
  f.tuner.info = std::string(identity);
  f.conn.FailNextWrites(1);
  // The failed write is not recorded, so the first entry read below belongs to the next command.
  EXPECT_EQ(RunCommand(f, "atu_param", "").error().Message(), "write tuner info: broken pipe");
  // No tuner: the fixed answer that none is available, whatever was asked.
  f.deps.tuner = nullptr;
  ASSERT_TRUE(RunCommand(f, "atu_param", R"({"l":1,"c":2,"direct":1})"));
  EXPECT_EQ(f.conn.Writes().at(0).data, kAtuUnavailable);
  EXPECT_TRUE(f.rec.Calls().empty());
}

}  // namespace
}  // namespace vesk::client::user::dataHandler
