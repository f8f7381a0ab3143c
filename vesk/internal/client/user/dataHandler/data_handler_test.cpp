#include "vesk/internal/client/user/dataHandler/data_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/clock.hpp"
#include "common/testing.hpp"
#include "vesk/internal/client/user/dataHandler/receiver_commands.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/device/streams/modem_testing.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"
#include "vesk/internal/flag/runtime.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::client::user::dataHandler {
namespace {

using testing::Fixture;

bool has(const std::vector<std::string>& calls, std::string_view want) {
  return std::ranges::find(calls, want) != calls.end();
}

// Every command must act on a typical payload, with receiver 0 demodulating the radio's stream
// as the command runs.
TEST(Registry, EveryNameDecodesATypicalPayload) {
  struct Case {
    std::string name, data, call;  // call: a recorded line the command must cause ("" none)
  };
  const Case cases[] = {
      {"pong", R"({"timestamp":1700000000000})", "ObservePong 1700000000000"},
      {"p2p_stats_subscribe", R"({"value":true})", "SubscribeStats true"},
      {"stop", "", "Stop"},
      {"available_sample_rates", "", ""},
      {"heterodyne", R"({"receiver":0,"channel":1,"frequency":1500.5})", ""},
      {"noise_blanker_enable", R"({"receiver":1,"enabled":true})", ""},
      {"noise_blanker_params", R"({"receiver":0,"threshold":20,"pulse_width":50})", ""},
      {"lpf", R"({"state":2})", "SetLowPassFilterState 2"},
      {"low_noise_amplifier_enable", R"({"enabled":true})", "SetLowNoiseAmplifier true"},
      {"fps", R"({"value":25})", ""},
      {"spectrum_width", R"({"value":1024})", ""},
      {"preamp", R"({"value":-10})", "SetPreamp -10"},
      {"device_info", "", ""},
      {"squelch_enable", R"({"receiver":0,"channel":0,"enabled":true})", ""},
      {"wfm_stereo", R"({"receiver":0,"channel":0,"enabled":true})", ""},
      {"wfm_state", R"({"receiver":0,"channel":1})", ""},
      {"squelch_threshold", R"({"receiver":1,"channel":1,"value":-40.5})", ""},
      {"ext_ref", R"({"enabled":true})", "SetExtRef true"},
      {"ext_ctrl", R"({"rx_ext_ctrl":3,"tx_ext_ctrl":255})", "SetExtCtrl 3 255"},
      {"antenna_switch_rx", R"({"band":"20m","connector":"ANT2"})", "SetAntennaSwitchRx 20m ANT2"},
      {"notch_filters_enable", R"({"receiver":0,"enabled":true})", ""},
      {"notch_filter_params",
       R"({"receiver":0,"index":3,"enabled":true,"frequency":7050000,"width":50})", ""},
      {"audio_bitrate", R"({"value":24})", ""},
      {"audio_format", R"({"receiver":0,"codec":"opus","sample_rate":48000,"channels":1})", ""},
      {"audio_flac_block", R"({"receiver":0,"value":20})", ""},
      {"audio_flac_level", R"({"receiver":0,"value":5})", ""},
      {"tx_enable", R"({"enabled":true})", "Tx.Clear"},
      {"tx_frequency", R"({"value":7050000.5})", "SetTxFrequency 70500005.000000"},
      {"tx_power", R"({"value":50})", "SetTxPower 180"},
      {"antenna_switch_tx", R"({"band":"40m","connector":"ANT1"})", "SetAntennaSwitchTx 40m ANT1"},
      {"tx_buffering", R"({"value":120})", "Tx.SetBuffering 120"},
      {"agc_gain", R"({"receiver":0,"channel":0,"value":60})", ""},
      {"tx_power_cf", R"({"value":0.5})", "Tx.SetTxPowerCoeff 0.5"},
      {"trx_delays", R"({"rx2tx":50,"tx2rx":100})", ""},
      {"pa_key", R"({"value":1})", "SetPAKey 1"},
      {"cw_core_signs", R"([{"state":1,"type":0,"time":60},{"state":0,"type":1,"time":60}])",
       "AddSigns 8 [1:0:60 0:1:60]"},
      {"thermostat", R"({"enabled":true,"from":40,"to":55})", "Thermostat true 40 55"},
      {"cw_ext_key", R"({"pressed":true,"ms":30})", "SetCwExt 1 30"},
      {"atu_param", R"({"l":3,"c":0,"direct":1})", "Tuner.SetParam 3 0 1"},
      {"atu_enabled", R"({"enabled":false})", "EnableTune false"},
      {"msg_to_rotator", R"({"message":{"az":120}})", ""},
      {"echo", R"({"a": [1, 2]})", ""},
      {"atu_available", "", ""},
      {"atu_start_tune", "", "Tuner.Start"},
      {"atu_stop_tune", "", "Tuner.Stop"},
      {"disconnect_rotator", "", "Rotator.Disconnect"},
      {"stop_logs", "", "Logs.Stop"},
      {"start", "", "Start"},
      {"stream_iq", R"({"receiver":0,"enabled":false})", ""},
      {"filter", R"({"receiver":0,"channel":0,"low":100,"high":2800})", ""},
      {"modulation", R"({"receiver":0,"state":2})", ""},
      {"ctcss_enable", R"({"receiver":0,"enabled":true})", ""},
      {"ctcss_index", R"({"receiver":1,"value":12})", ""},
      {"agc_params", R"({"receiver":0,"attack":2,"decay":500,"hang_time":100,"enabled":true})", ""},
      {"sample_rate", R"({"value":1})", "SetSampleRate 96000"},
      {"channel_b_enable", R"({"receiver":0,"channel":1,"enabled":true})", ""},
      {"osc", R"({"receiver":1,"value":7050})", "SetFrequency 1 7050"},
      {"receiver_enable", R"({"receiver":1,"enabled":true})", "SetReceivers 2"},
      {"bandscope_enable", R"({"value":false})", "SetBandscope false 4e+07 0"},
      {"bandscope_params", R"({"frequency":7000000,"decimate":2})", "SetBandscope false 1e+07 2"},
      {"bandscope_width", R"({"value":2048})", ""},
      {"bandscope_fps", R"({"value":20})", ""},
      {"bandscope_state", "", ""},
      {"vesk_info", "", ""},
      {"capabilities", "", ""},
      {"receivers_state", "", ""},
      {"rx_gain", R"({"value":6})", ""},
      {"nfm_param", R"({"deviation":5000,"cut_off_frequency":3000,"taps":64})", ""},
      {"am_param", R"({"coeff_modulation":0.8,"cut_off_frequency":4000,"taps":64})", ""},
      {"lsb_param", R"({"low":300,"high":2700,"taps":64})", ""},
      {"usb_param", R"({"low":300,"high":2700,"taps":64,"offset":0})", ""},
      {"digl_param", R"({"low":300,"high":2700,"taps":64,"offset":1500})", ""},
      {"digu_param", R"({"low":300,"high":2700,"taps":64,"offset":1500})", ""},
      {"cw_param", R"({"enabled":true,"pitch":700,"speed":20,"iambic":true})",
       "SetCwParams 1 1 0 0 0 0 0 20 700 0 0 0 0"},
      {"connect_rotator", R"({"url":"ws://127.0.0.1:9/rot"})",
       "Rotator.Connect ws://127.0.0.1:9/rot"},
      {"write_logs", R"({"level":"warn"})", "Logs.Start 2"},
  };
  ASSERT_EQ(std::size(cases), 76u);
  EXPECT_EQ(registry().size(), 76u);
  testing::RadioStream radio;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(radio);
    f.rotator.connected = true;
    startReceivers(common::Context::Background(), *f.storage);
    ASSERT_TRUE(f.channels[0].rx->AudioChannel().RecvFor(common::testing::kDeadline));
    auto st = testing::RunCommand(f, c.name, c.data);
    ASSERT_TRUE(st) << st.error().Message();
    if (!c.call.empty()) {
      EXPECT_TRUE(has(f.rec.Calls(), c.call)) << ::testing::PrintToString(f.rec.Calls());
    }
  }
}

TEST(Registry, BindingRules) {
  struct Case {
    std::string name, data, want;  // want: "" succeeds, else the error's text
    int receivers = 4;
  };
  const Case cases[] = {
      {"osc", "", "address: missing receiver"},
      {"osc", R"({"receiver":null,"value":1})", "address: missing receiver"},
      {"osc", R"({"receiver":5})", "address: receiver 5, device has 4"},
      {"osc", R"({"receiver":-1})", "address: receiver -1, device has 4"},
      {"osc", R"({"receiver":4})", "address: receiver 4, device has 4"},
      {"heterodyne", R"({"receiver":0,"channel":2})", "address: channel 2, want 0 or 1"},
      {"heterodyne", R"({"receiver":0})", "address: missing channel"},
      {"heterodyne", R"({"channel":0})", "address: missing receiver"},
      {"heterodyne", R"({"RECEIVER":3,"Channel":1,"frequency":5})", ""},
      {"heterodyne", R"({"receiver":0,"channel":1.0})",
       "unmarshal data: json: cannot unmarshal number 1.0 into field channel of type int"},
      {"pa_key", R"({"value":300})", "unmarshal data: "},
      {"pa_key", R"({"value":-1})", "unmarshal data: "},
      {"pa_key", R"({"value":"1"})", "unmarshal data: "},
      {"pa_key", R"({"value":1e0})", "unmarshal data: "},
      {"pa_key", R"({"value":null,"other":[1]})", ""},
      {"pa_key", "null", ""},
      {"pa_key", "[1]", "unmarshal data: "},
      {"pa_key", "{", "unmarshal data: "},
      {"stop", R"({"anything":1})", ""},
      {"stop", R"("text")", "unmarshal data: "},
      {"tx_power", R"({"value":4294967296})", "unmarshal data: "},
      {"trx_delays", R"({"rx2tx":-5})", "unmarshal data: "},
      {"ext_ctrl", R"({"rx_ext_ctrl":256})", "unmarshal data: "},
      {"lpf", R"({"state":true})", "unmarshal data: "},
      {"ext_ref", R"({"enabled":1})", "unmarshal data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data);
    Fixture f(c.receivers);
    auto st = testing::RunCommand(f, c.name, c.data);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    }
  }
}

TEST(Registry, RefusedPayloadLeavesRadioUntouched) {
  Fixture f;
  EXPECT_FALSE(testing::RunCommand(f, "pa_key", R"({"value":300})"));
  EXPECT_TRUE(f.rec.Calls().empty());
}

TEST(Registry, TransmitRightGuardsEveryKeyingPath) {
  logs::Capture cap;
  for (std::string name : {"pa_key", "cw_core_signs", "cw_ext_key", "atu_start_tune"}) {
    SCOPED_TRACE(name);
    Fixture f(2, /*txEnabled=*/false);
    EXPECT_TRUE(testing::RunCommand(f, name, ""));
    EXPECT_TRUE(f.rec.Calls().empty());
    EXPECT_EQ(cap.Count("DataHandler:" + name + ":tx disabled for this session"), 1u);
  }
  // Transmit settings stay open.
  Fixture f(2, false);
  EXPECT_TRUE(testing::RunCommand(f, "tx_power", R"({"value":100})"));
  EXPECT_TRUE(has(f.rec.Calls(), "SetTxPower 255"));
}

// The meter sends a level only when it moves, so on the radio's steady tone a user who pressed
// start again, stopped and started, or came back to a running radio (the core's reportLevels on
// each arrival) would see none once it settled. Each brings a reading within a second, at the
// level the meter settled on; the first start's is the first chunk's.
TEST(Handlers, EachStartAndArrivalBringsTheLevel) {
  testing::RadioStream radio;
  Fixture f(radio, 1);
  device::streams::ByteQueue& events = f.channels[0].rx->JsonChannel();
  device::streams::ByteQueue& lines = f.channels[0].rx->SpectrumChannel();
  // The value of a text of the events when it is a reading of the main receiver.
  const auto readingOf = [](const device::streams::Bytes& text) -> std::optional<double> {
    const auto e = nlohmann::json::parse(text.begin(), text.end());
    if (e["event"] != "smeter") return std::nullopt;
    return e["data"]["value"].get<double>();
  };
  // The last reading, once the meter stopped sending: a reading follows a spectrum line, and
  // half a second of lines (35) passes without one.
  std::optional<double> level;
  const auto settle = [&] {
    for (int quiet = 0; quiet < 35 || !level; ++quiet) {
      if (!lines.RecvFor(common::testing::kDeadline)) return false;
      while (auto text = events.TryRecv()) {
        if (auto r = readingOf(*text)) {
          level = r;
          quiet = 0;
        }
      }
    }
    return true;
  };
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"start", [&] { ASSERT_TRUE(testing::RunCommand(f, "start", "")); }},
      {"start again", [&] { ASSERT_TRUE(testing::RunCommand(f, "start", "")); }},
      {"stop and start",
       [&] {
         ASSERT_TRUE(testing::RunCommand(f, "stop", ""));
         ASSERT_TRUE(testing::RunCommand(f, "start", ""));
       }},
      {"a user arrives", [&] { reportLevels(*f.storage); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (level) {
      ASSERT_TRUE(settle());
      EXPECT_GT(*level, -100);  // the tone, far above the meter's start
    }
    const auto asked = std::chrono::steady_clock::now();
    c.act();
    std::optional<double> first;
    while (!first) {
      auto text = events.RecvFor(common::testing::kDeadline);
      ASSERT_TRUE(text);
      first = readingOf(*text);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    if (level) {
      EXPECT_NEAR(*first, *level, 1);
    } else {
      EXPECT_GT(*first, -140);  // the first chunk moved the meter from its start
    }
    level = first;
  }
}

TEST(Handlers, Replies) {
  struct Case {
    std::string name, data, want;
  };
  const Case cases[] = {
      {"echo", "", R"({"event":"echo"})"},
      {"echo", "null", R"({"event":"echo"})"},
      {"echo", R"({ "a" : [1, 2] })", R"({"event":"echo","data":{"a":[1,2]}})"},
      {"write_logs", R"({"level":"verbose"})",
       R"({"event":"write_logs","data":{"warning":"unknown_level"}})"},
      {"write_logs", "", R"({"event":"write_logs","data":{"warning":"unknown_level"}})"},
      {"available_sample_rates", "",
       R"({"event":"available_sample_rates","data":{"values":[48000,96000,192000]}})"},
      {"device_info", "", R"({"event":"device_info","data":{"model":"test"}})"},
      {"capabilities", "",
       R"({"event":"capabilities","data":{"receivers":2,"channels":2,"rateLimits":[768000,384000],"bandscope":{"bandwidth":0,"maxReceivers":0}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data);
    Fixture f;
    ASSERT_TRUE(testing::RunCommand(f, c.name, c.data));
    auto w = f.conn.Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].kind, client::MessageType::Text);
    EXPECT_EQ(w[0].data, c.want);
  }
  EXPECT_EQ(std::string_view(R"({"event":"write_logs","data":{"warning":"unknown_level"}})").size(),
            57u);

  Fixture f;
  f.driver.deviceInfo = "";
  ASSERT_TRUE(testing::RunCommand(f, "device_info", ""));
  EXPECT_EQ(f.conn.Writes().at(0).data, R"({"event":"device_info","data":null})");

  Fixture v;
  ASSERT_TRUE(testing::RunCommand(v, "vesk_info", ""));
  auto info = flag::Compile();
  EXPECT_EQ(
      v.conn.Writes().at(0).data,
      common::Sprintf(R"({"event":"vesk_info","data":{"protocol":3,"version":"%s","build":"%s"}})",
                      info.version, info.buildDate));
}

TEST(SendEvent, WritesNameAndDataAsOneTextMessage) {
  testing::ScriptedConn conn;
  ASSERT_TRUE(sendEvent(conn, "receivers_state", receiversState{{true, false}, 1}));
  auto w = conn.Writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].data,
            R"({"event":"receivers_state","data":{"enabled":[true,false],"channels":1}})");
  conn.FailNextWrites(1);
  auto st = sendEvent(conn, "receivers_state", receiversState{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write receivers_state: broken pipe");
}

TEST(Handlers, ConversionsSaturateAndLimit) {
  logs::Capture cap;
  {
    Fixture f;
    ASSERT_TRUE(testing::RunCommand(f, "tx_power", R"({"value":3000000000})"));
    ASSERT_TRUE(testing::RunCommand(f, "tx_power", R"({"value":150})"));
    EXPECT_EQ(f.rec.Calls(), (std::vector<std::string>{"SetTxPower 255", "SetTxPower 255"}));
  }
  {
    Fixture f;
    // 4294967299 would be mode 3 (LSB) if cut to 32 bits; beyond the int64 range it stays
    // the largest mode number, never a negative one.
    ASSERT_TRUE(testing::RunCommand(f, "modulation", R"({"receiver":0,"state":4294967299})"));
    EXPECT_EQ(f.channels[0].rx->Modem().Modulation(), 4294967299);
    ASSERT_TRUE(
        testing::RunCommand(f, "modulation", R"({"receiver":1,"state":18446744073709551615})"));
    EXPECT_EQ(f.channels[1].rx->Modem().Modulation(), std::numeric_limits<int64_t>::max());
  }
  {
    // Cut to 32 bits, each of these would be 0: notch slot 0, the first tone, the shortest delay.
    Fixture f;
    ASSERT_TRUE(testing::RunCommand(
        f, "notch_filter_params",
        R"({"receiver":0,"index":4294967296,"enabled":true,"frequency":1000,"width":50})"));
    EXPECT_FALSE(f.channels[0].filters->NotchFilters().NotchAt(0).Enabled());
    ASSERT_TRUE(testing::RunCommand(f, "ctcss_index", R"({"receiver":0,"value":4294967296})"));
    EXPECT_EQ(device::streams::ModemsProbe::ParamsOf(
                  dynamic_cast<device::streams::ModemsManager&>(f.channels[0].rx->Modem()))
                  .demod.CtcssIndex,
              4294967296);
    ASSERT_TRUE(testing::RunCommand(f, "trx_delays",
                                    R"({"rx2tx":4294967296,"tx2rx":18446744073709551615})"));
    EXPECT_EQ(f.switcher->TxToRxDelay(), device::streams::kMaxSwitchDelayMs);
  }
  struct Bitrate {
    std::string value;
    int want;
  };
  // kbit/s times 1000 beyond the int range would wrap to a negative or tiny rate.
  for (const Bitrate& b : {Bitrate{"64", 64000}, Bitrate{"2147483", 2147483000},
                           Bitrate{"2147484", std::numeric_limits<int>::max()},
                           Bitrate{"18446744073709552", std::numeric_limits<int>::max()},
                           Bitrate{"18446744073709551615", std::numeric_limits<int>::max()}}) {
    SCOPED_TRACE(b.value);
    Fixture f;
    ASSERT_TRUE(
        testing::RunCommand(f, "audio_bitrate", common::Sprintf(R"({"value":%s})", b.value)));
    for (auto& c : f.channels) {
      EXPECT_EQ(c.rx->AudioBitRate(), b.want);
      EXPECT_EQ(c.subRx->AudioBitRate(), b.want);
    }
  }
  struct Gain {
    double db, want;
    bool logged;
  };
  for (Gain g :
       {Gain{6, std::pow(10, 0.3), false}, Gain{90, std::pow(10, 4.5), true},
        Gain{-90, std::pow(10, -4.5), true}, Gain{1e6, 1e6, true}, Gain{-1e6, 1e-6, true}}) {
    SCOPED_TRACE(g.db);
    Fixture f;
    cap.Clear();
    ASSERT_TRUE(testing::RunCommand(f, "rx_gain", common::Sprintf(R"({"value":%v})", g.db)));
    for (auto& c : f.channels) {
      EXPECT_NEAR(c.rx->AGC().RxGain() / g.want, 1, 1e-9);
      EXPECT_NEAR(c.subRx->AGC().RxGain() / g.want, 1, 1e-9);
    }
    EXPECT_EQ(cap.Count("handleRxGain:invalid gain value: "), g.logged ? 1u : 0u);
  }
}

TEST(Handlers, AbsentRolesChangeNothing) {
  for (std::string name : {"thermostat", "atu_enabled", "atu_start_tune", "atu_stop_tune"}) {
    SCOPED_TRACE(name);
    logs::Capture cap;
    Fixture f;
    f.deps.thermostat = nullptr;
    f.deps.tunerDriver = nullptr;
    f.deps.tuner = nullptr;
    f.deps.cw = nullptr;
    EXPECT_TRUE(testing::RunCommand(f, name, ""));
    EXPECT_TRUE(f.rec.Calls().empty());
    EXPECT_EQ(cap.Count("DataHandler"), 0u);
  }
}

// Audio blocks through the switcher, as the radio's stream would carry them, until stopped.
struct AudioPump {
  explicit AudioPump(device::streams::Switcher& sw)
      : thread([&sw](std::stop_token stop) {
          std::vector<std::complex<double>> block;
          while (!stop.stop_requested()) {
            block.assign(480, {1, 1});
            sw.Process(block);
            std::this_thread::yield();
          }
        }) {}
  std::jthread thread;
};

// stop, and a rate change that stops the radio on its way.
TEST(Handlers, StopWhileTransmittingUnkeysBeforeTheRadioStops) {
  struct Case {
    std::string name, data;
    std::vector<std::string> after;  // the calls after the radio and the transmitter stopped
  };
  const Case cases[] = {
      {"stop", "", {}},
      {"sample_rate",
       R"({"value":1})",
       {"SetSampleRate 96000", "SetReceivers 1", "Start", "Tx.Start"}},
  };
  logs::Capture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.driver.started = true;
    f.switcher->SetRxToTxDelay(10);
    f.switcher->SetTxToRxDelay(10);
    f.switcher->TX();
    {
      AudioPump pump(*f.switcher);
      ASSERT_TRUE(f.switcher->DoneTx()->RecvFor(common::testing::kDeadline));
      ASSERT_TRUE(testing::RunCommand(f, c.name, c.data));
    }
    EXPECT_FALSE(f.switcher->Transmitting());
    std::vector<std::string> want{"SetTxEnable true", "SetTxEnable false", "Stop", "Tx.Stop"};
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(f.rec.Calls(), want);
  }
  EXPECT_EQ(cap.Count("did not finish"), 0u);
  // Receiving: nothing to switch back, the radio stops at once.
  Fixture f;
  ASSERT_TRUE(testing::RunCommand(f, "stop", ""));
  EXPECT_EQ(f.rec.Calls(), (std::vector<std::string>{"Stop", "Tx.Stop"}));
}

// Without audio the switch cannot move; the wait ends after the delay plus one second.
TEST(Handlers, UnkeyingGivesUpWhenTheRadioCarriesNoAudio) {
  logs::Capture cap;
  common::ManualClock clock;
  Fixture f;
  f.switcher->SetTxToRxDelay(200);
  f.switcher->TX();
  std::atomic<bool> done = false;
  std::jthread unkey([&] {
    unkeyTransmitter(*f.storage, clock);
    done = true;
  });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(std::chrono::milliseconds(1199));
  EXPECT_FALSE(done);
  clock.Advance(std::chrono::milliseconds(1));
  unkey.join();
  EXPECT_EQ(cap.Count("dataHandler:unkeyTransmitter:the switch to receive did not finish in 1.2s"),
            1u);
  EXPECT_TRUE(f.rec.Calls().empty());
}

TEST(Handlers, RotatorAndLogsFailures) {
  Fixture f;
  auto st = testing::RunCommand(f, "msg_to_rotator", R"({"message":"hi"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write message to rotator: rotator not connected");
  st = testing::RunCommand(f, "connect_rotator",
                           R"({"url":"http://user:secret@127.0.0.1/x?token=abc"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "connect rotator: http://xxxxx@127.0.0.1/x?xxxxx is not a ws or wss URL");
  EXPECT_TRUE(f.rec.Calls().empty());
  ASSERT_FALSE(testing::RunCommand(f, "fps", R"({"value":0})"));
  EXPECT_EQ(testing::RunCommand(f, "fps", "").error().Message(), "spectrum fps must be above 0");
  EXPECT_EQ(testing::RunCommand(f, "spectrum_width", "").error().Message(),
            "spectrum width must be above 0");
}

// --- the receive loop ----------------------------------------------------------------------

struct Loop {
  explicit Loop(Fixture& f, common::Clock& clock = common::SystemClock())
      : handler(NewDataHandler(f.deps, cmds, clock)), conn(f.conn) {
    thread = std::jthread([this] { handler->Receive(ctx); });
  }
  ~Loop() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    cancel();
    (void)conn.Close();
    thread.join();
  }

  TaskQueue cmds{cloudCommands::kTaskQueueSize};
  std::unique_ptr<DataHandler> handler;
  testing::ScriptedConn& conn;
  std::pair<common::Context, common::CancelFunc> pair = common::WithCancel(common::Context());
  common::Context& ctx = pair.first;
  common::CancelFunc& cancel = pair.second;
  std::jthread thread;
};

TEST(Receive, RoutesCommandsAudioAndNoise) {
  logs::Capture cap;
  Fixture f;
  f.conn.PushText("hello");  // 5 bytes, not JSON: dropped
  f.conn.Push(client::Message{client::MessageType::Binary, std::string(19, 'x')});  // audio
  f.conn.PushText("[1,2,3,4,5,6,7,8,9]");                       // an array is audio too
  f.conn.PushText(R"({"event":"no_such_command","data":{}})");  // silent
  f.conn.PushText(R"({"event":"","data":{}})");                 // silent
  f.conn.Push(common::Fail(client::ErrInterrupted));            // read again at once
  f.conn.PushText(R"({"event":"osc"})");
  f.conn.PushText(R"({"event":"lpf","data":{"state":1}})");
  Loop loop(f);
  // The command's line comes just before its task is queued.
  ASSERT_TRUE(common::testing::AwaitLen(
      loop.cmds, [&](size_t n) { return n == 2; }, common::testing::kDeadline));
  EXPECT_EQ(f.tx->Input().Queue().Len(), 2u);
  EXPECT_EQ(cap.Count("next reader"), 0u);
  EXPECT_EQ(cap.Count("no_such_command"), 0u);
  auto osc = loop.cmds.TryRecv();
  ASSERT_TRUE(osc);
  EXPECT_EQ((*osc)->Event(), "osc");
  auto st = (*osc)->Run(common::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "address: missing receiver");
  auto lpf = loop.cmds.TryRecv();
  ASSERT_TRUE(lpf);
  EXPECT_TRUE((*lpf)->Run(common::Context()));
  EXPECT_EQ(f.rec.Calls(), std::vector<std::string>{"SetLowPassFilterState 1"});
}

// A number beyond every number type is still JSON: the message stays a command, echo gives it back
// as written, and a field that cannot hold it fails that command alone. None is transmit audio.
TEST(Receive, NumbersBeyondAnyRangeStayInTheirCommand) {
  Fixture f;
  TaskQueue cmds{cloudCommands::kTaskQueueSize};
  DataHandler handler(f.deps, cmds);
  for (const char* data : {"1e999", "18446744073709551616", R"({"a":[-1E+400,1e-999]})"}) {
    SCOPED_TRACE(data);
    handler.Dispatch(common::Sprintf(R"({"event":"echo","data":%s})", data));
    auto echo = cmds.TryRecv();
    ASSERT_TRUE(echo);
    ASSERT_TRUE((*echo)->Run(common::Context()));
    EXPECT_EQ(f.conn.Writes().back().data, common::Sprintf(R"({"event":"echo","data":%s})", data));
  }
  const char* refused[] = {
      R"({"event":"osc","data":{"receiver":0,"value":1e999}})",
      R"({"event":"osc","data":{"receiver":18446744073709551616,"value":7000}})",
      R"({"event":"squelch_enable","data":{"receiver":0,"channel":1e999,"enabled":true}})",
      R"({"event":"tx_frequency","data":{"value":-1e999}})",
      R"({"event":"tx_power","data":{"value":18446744073709551616}})",
      R"({"event":"tx_buffering","data":{"value":1e400}})",
      R"({"event":"lpf","data":{"state":18446744073709551616}})",
      R"({"event":"preamp","data":{"value":1e999}})",
      R"({"event":"fps","data":{"value":1e999}})",
      R"({"event":"heterodyne","data":{"receiver":0,"channel":1,"frequency":1e999}})",
      R"({"event":"squelch_threshold","data":{"receiver":0,"channel":0,"value":-1e999}})",
      R"({"event":"agc_gain","data":{"receiver":0,"channel":0,"value":1e999}})",
      R"({"event":"thermostat","data":{"enabled":true,"from":1e999,"to":55}})",
      R"({"event":"pa_key","data":{"value":18446744073709551616}})",
  };
  for (const char* message : refused) {
    SCOPED_TRACE(message);
    handler.Dispatch(message);
    auto t = cmds.TryRecv();
    ASSERT_TRUE(t);
    auto st = (*t)->Run(common::Context());
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::Is(st.error(), common::json::ErrType)) << st.error().Message();
  }
  EXPECT_EQ(f.tx->Input().Queue().Len(), 0u);
  EXPECT_TRUE(f.rec.Calls().empty()) << f.rec.Calls().front();
}

TEST(Receive, FullQueueDropsTheNewCommand) {
  logs::Capture cap;
  Fixture f;
  for (int i = 0; i < 129; ++i) {
    f.conn.PushText(common::Sprintf(R"({"event":"lpf","data":{"state":%d}})", i));
  }
  Loop loop(f);
  ASSERT_TRUE(cap.AwaitCount("DataHandler:Receive:command channel is full, dropping lpf", 1));
  EXPECT_EQ(loop.cmds.Len(), 128u);
  for (int i = 0; i < 128; ++i) {
    auto t = loop.cmds.TryRecv();
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Run(common::Context()));
  }
  auto calls = f.rec.Calls();
  ASSERT_EQ(calls.size(), 128u);
  EXPECT_EQ(calls.front(), "SetLowPassFilterState 0");
  EXPECT_EQ(calls.back(), "SetLowPassFilterState 127");
}

// A user's flood against a queue nobody empties: a few dozen lines and then the count.
TEST(Receive, AFloodOfCommandsOnAFullQueueLeavesAFewLines) {
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  Fixture f;
  TaskQueue cmds{cloudCommands::kTaskQueueSize};
  const std::string line = "DataHandler:Receive:command channel is full";
  {
    DataHandler handler(f.deps, cmds, clock);
    for (int i = 0; i < 20000; ++i) {
      handler.Dispatch(R"({"event":"lpf","data":{"state":1}})");
    }
    EXPECT_EQ(cmds.Len(), cloudCommands::kTaskQueueSize);
    EXPECT_EQ(cap.Count(line), 36u);
    clock.Advance(std::chrono::seconds(10));
    EXPECT_EQ(cap.AtSiteOf(line).leftOut, 20000u - 128 - 36);
  }
  EXPECT_EQ(cap.Count(line), 36u);
}

// A user's flood of commands whose handlers log, each one run: a few dozen lines of each site
// and the count of the rest, not one line per command.
TEST(Receive, AFloodOfCommandsThatLogLeavesAFewLinesASite) {
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  Fixture f(1, /*txEnabled=*/false);
  TaskQueue cmds{cloudCommands::kTaskQueueSize};
  DataHandler handler(f.deps, cmds);
  struct Case {
    std::string command, line;
  };
  for (const Case& c :
       {Case{R"({"event":"rx_gain","data":{"value":500}})", "handleRxGain:invalid gain value"},
        Case{R"({"event":"pa_key","data":{"value":1}})",
             "DataHandler:pa_key:tx disabled for this session"},
        Case{R"({"event":"tx_enable","data":{"enabled":true}})",
             "handleEnableTx:tx disabled for this session"}}) {
    SCOPED_TRACE(c.line);
    for (int i = 0; i < 20000; ++i) {
      handler.Dispatch(c.command);
      while (auto t = cmds.TryRecv()) (void)(*t)->Run(common::Context());
    }
    clock.Advance(std::chrono::seconds(10));
    const auto site = cap.AtSiteOf(c.line);
    EXPECT_EQ(site.written, 36u);
    EXPECT_EQ(site.written + site.leftOut, 20000u);
  }
}

// A burst of commands against a queue the session does not empty: the other commands beyond its
// places are dropped, but the user's last word on each setting survives and runs after the
// commands sent before it, so the radio ends as the last start or stop, osc and tx_frequency ask.
TEST(Receive, TheLastWordOnEachSettingOutlivesAFullQueue) {
  logs::Capture cap;
  Fixture f;
  TaskQueue cmds{4};
  DataHandler handler(f.deps, cmds);
  constexpr int kBurst = 301;
  for (int i = 0; i < kBurst; ++i) {
    handler.Dispatch(i % 2 == 0 ? R"({"event":"start"})" : R"({"event":"stop"})");
    handler.Dispatch(
        common::Sprintf(R"({"event":"osc","data":{"receiver":%d,"value":%d}})", i % 2, 7000 + i));
    handler.Dispatch(common::Sprintf(R"({"event":"tx_frequency","data":{"value":%d}})", i));
    handler.Dispatch(R"({"event":"lpf","data":{"state":1}})");
    // A receiver beyond any device's names no setting: dropped as any other command.
    handler.Dispatch(R"({"event":"osc","data":{"receiver":99,"value":1}})");
  }
  EXPECT_GT(cap.Count("DataHandler:Receive:command channel is full, dropping lpf"), 0u);
  EXPECT_GT(cap.Count("DataHandler:Receive:command channel is full, dropping osc"), 0u);
  EXPECT_EQ(cap.Count("dropping start"), 0u);
  EXPECT_EQ(cap.Count("dropping stop"), 0u);
  std::vector<std::string> ran;
  while (auto t = cmds.TryRecv()) {
    ran.push_back((*t)->Event());
    (void)(*t)->Run(common::Context());
  }
  // The first lpf kept its place; each setting's newest took the place of the one before it,
  // last in the queue, and a setting none waited for got a place beyond the four.
  EXPECT_EQ(ran, (std::vector<std::string>{"lpf", "osc", "start", "osc", "tx_frequency"}));
  const auto calls = f.rec.Calls();
  auto last = [&](std::string_view prefix) {
    auto it = std::find_if(calls.rbegin(), calls.rend(),
                           [&](const std::string& c) { return c.starts_with(prefix); });
    return it == calls.rend() ? std::string() : *it;
  };
  EXPECT_EQ(last("Start"), "Start");
  EXPECT_EQ(last("SetFrequency 0"), common::Sprintf("SetFrequency 0 %d", 7000 + kBurst - 1));
  EXPECT_EQ(last("SetFrequency 1"), common::Sprintf("SetFrequency 1 %d", 7000 + kBurst - 2));
  EXPECT_EQ(last("SetTxFrequency"),
            common::Sprintf("SetTxFrequency %f", static_cast<double>((kBurst - 1) * 10)));
  EXPECT_FALSE(has(calls, "Stop"));
}

TEST(Receive, TransmitAudioNeedsTheRightAndRoom) {
  logs::Capture cap;
  {
    Fixture f(1, /*txEnabled=*/false);
    for (int i = 0; i < 3; ++i) {
      f.conn.Push(client::Message{client::MessageType::Binary, std::string(40, 'a')});
    }
    f.conn.PushText(R"({"event":"stop"})");
    Loop loop(f);
    ASSERT_TRUE(cap.AwaitCount("DataHandler:Receive:command stop", 1));
    EXPECT_EQ(f.tx->Input().Queue().Len(), 0u);
    EXPECT_EQ(cap.Count("tx disabled for this session"), 1u);
  }
  {
    Fixture f;
    for (int i = 0; i < 5; ++i) {
      f.conn.Push(client::Message{client::MessageType::Binary, std::string(40, 'a')});
    }
    f.conn.PushText(R"({"event":"stop"})");
    Loop loop(f);
    ASSERT_TRUE(cap.AwaitCount("DataHandler:Receive:command stop", 2));
    EXPECT_EQ(f.tx->Input().Queue().Len(), 4u);  // the recording transmitter holds 4
    EXPECT_EQ(cap.Count("tx audio channel is full"), 1u);
  }
}

// A user streaming transmit audio while the transmitter lags: 10 s of 10 ms frames against a full
// queue leave a few dozen lines, and the counts account for every frame.
TEST(Receive, FullTransmitQueueLeavesAFewLines) {
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  Fixture f;
  TaskQueue cmds{cloudCommands::kTaskQueueSize};
  auto handler = NewDataHandler(f.deps, cmds, clock);
  for (int i = 0; i < 4; ++i) handler->Dispatch(std::string(40, 'a'));  // fills the queue
  constexpr size_t kFrames = 1000;
  for (size_t i = 0; i < kFrames; ++i) {
    handler->Dispatch(std::string(40, 'a'));
    clock.Advance(std::chrono::milliseconds(10));
  }
  clock.Advance(std::chrono::seconds(10));
  const auto lines = cap.AtSiteOf("tx audio channel is full");
  EXPECT_EQ(lines.written, 36u);
  EXPECT_EQ(lines.written + lines.leftOut, kFrames);
}

// A link without a transport (the engine stopped: the end of every session) is retried the
// same way, but is no error.
TEST(Receive, ReadFailureIsLoggedAndRetriedAfter100ms) {
  struct Case {
    common::Error err;
    std::string line;
    std::string level;
  };
  const Case cases[] = {
      {common::Error("link down"), "DataHandler:Receive:next reader: link down", "[ERROR]"},
      {client::ErrNoConnection, "DataHandler:Receive:next reader: no connection selected",
       "[DEBUG]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    logs::Capture cap;
    common::ManualClock clock;
    Fixture f;
    f.conn.Push(common::Fail(c.err));
    f.conn.PushText(R"({"event":"stop"})");
    Loop loop(f, clock);
    ASSERT_TRUE(clock.AwaitPending(1));
    ASSERT_EQ(cap.Count(c.line), 1u);
    for (const std::string& line : cap.Lines()) {
      if (line.find(c.line) != std::string::npos) {
        EXPECT_NE(line.find(c.level), std::string::npos) << line;
      }
    }
    clock.Advance(std::chrono::milliseconds(99));
    EXPECT_EQ(loop.cmds.Len(), 0u);
    EXPECT_EQ(cap.Count("DataHandler:Receive:command stop"), 0u);
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(cap.AwaitCount("DataHandler:Receive:command stop", 1));
    EXPECT_EQ(cap.Count("DataHandler:Receive:next reader"), 1u);
  }
}

// The end of the session ends the wait at once, whatever the clock.
TEST(Receive, TheEndOfTheSessionEndsTheRetryWait) {
  common::ManualClock clock;
  Fixture f;
  f.conn.Push(common::Fail(common::Error("link down")));
  Loop loop(f, clock);
  ASSERT_TRUE(clock.AwaitPending(1));
  loop.cancel();
  loop.thread.join();
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace vesk::client::user::dataHandler
