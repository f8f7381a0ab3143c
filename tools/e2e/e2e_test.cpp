// A user's tours of the simulated radios, and how a session ends.

#include "tools/e2e/rig.hpp"

namespace {

using namespace tools::e2e;

TEST_F(EndToEnd, ZarnFw93TourOverTheSecureSession) {
  StartFw93(0xFF01);
  VeskChild& vesk = StartVesk("QZR0500001");
  ASSERT_TRUE(relay_->WaitConnected(20s));
  auto user = NewUser();

  // A plain carrier 1 kHz above the tuning peaks 1/48 of the line right of its centre.
  EXPECT_TRUE(user->Command("start")["ok"]);
  ASSERT_TRUE(common::testing::WaitUntil([&] { return stream_->Sent() > 0; }));
  const json spectrum = user->Step({{"op", "spectrum"}, {"receiver", 0}, {"lines", 20}});
  ASSERT_TRUE(spectrum["ok"]) << spectrum;
  const double width = spectrum["width"];
  EXPECT_NEAR(spectrum["bin"].get<double>(), CarrierBin(kToneHz, 48000, width), 2) << spectrum;
  EXPECT_EQ(spectrum["gaps"], 0) << spectrum;

  // The receiver starts in AM with its default band: the modulated carrier at the tuning.
  source_->SetCarrier(kTunedHz, CarrierModulation::Am);
  RegulateGain(*user);
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "AM, carrier at the tuning");

  // Each mode with its band: the tone where the carrier puts it.
  struct Case {
    const char* name;
    int mode;
    double lowHz, highHz, carrierOffsetHz;
    CarrierModulation modulation;
  };
  const Case modes[] = {
      {"USB", 4, 100, 2900, kToneHz, CarrierModulation::None},
      {"LSB", 3, -2900, -100, -kToneHz, CarrierModulation::None},
      {"NFM", 6, -5000, 5000, 0, CarrierModulation::Fm},
      {"AM", 0, -5000, 5000, 0, CarrierModulation::Am},
  };
  for (const Case& c : modes) {
    source_->SetCarrier(kTunedHz + c.carrierOffsetHz, c.modulation);
    user->Mode(0, c.mode, c.lowHz, c.highHz);
    ExpectTone(user->AwaitTone(kToneHz), kToneHz, c.name);
  }

  // The sidebands at a fixed gain: the carrier on the other side stays at least 30 dB down.
  EXPECT_TRUE(user->Command("agc_params", {{"receiver", 0},
                                           {"attack", 2},
                                           {"decay", 300},
                                           {"hang_time", 100},
                                           {"enabled", false}})["ok"]);
  EXPECT_TRUE(user->Command("agc_gain", {{"receiver", 0}, {"channel", 0}, {"value", 0}})["ok"]);
  for (const Case& c : {modes[0], modes[1]}) {
    SCOPED_TRACE(c.name);
    user->Mode(0, c.mode, c.lowHz, c.highHz);
    source_->SetCarrier(kTunedHz + c.carrierOffsetHz, CarrierModulation::None);
    const json own = user->AwaitTone(kToneHz);
    source_->SetCarrier(kTunedHz - c.carrierOffsetHz, CarrierModulation::None);
    // As above, the change reaches the page late: measured until it shows or time is up.
    json other;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      other = user->Tone();
    } while (other.value("atDb", 0.0) >= own.value("atDb", 0.0) - 30 &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_LT(other.value("atDb", 0.0), own.value("atDb", 0.0) - 30) << own << other;
  }
  RegulateGain(*user);

  // An osc step of 200 Hz up moves the USB tone 200 Hz down.
  source_->SetCarrier(kTunedHz + kToneHz, CarrierModulation::None);
  user->Mode(0, 4, 100, 2900);
  EXPECT_TRUE(user->Command("osc", {{"receiver", 0}, {"value", kTunedHz + 200}})["ok"]);
  ASSERT_TRUE(common::testing::WaitUntil([&] { return source_->TunedHz(0) == kTunedHz + 200; }));
  ExpectTone(user->AwaitTone(kToneHz - 200, 0), kToneHz - 200, "USB after osc");

  // Receiver 1, once enabled and tuned 300 Hz up, carries its own tone beside receiver 0's.
  EXPECT_TRUE(user->Command("receiver_enable", {{"receiver", 1}, {"enabled", true}})["ok"]);
  RegulateGain(*user, 1);
  user->Mode(1, 4, 100, 2900);
  EXPECT_TRUE(user->Command("osc", {{"receiver", 1}, {"value", kTunedHz + 300}})["ok"]);
  ASSERT_TRUE(common::testing::WaitUntil([&] { return source_->TunedHz(1) == kTunedHz + 300; }));
  ExpectTone(user->AwaitTone(kToneHz - 300, 1), kToneHz - 300, "receiver 1");
  ExpectTone(user->Tone(1000, 0, kToneHz - 200), kToneHz - 200, "receiver 0 beside receiver 1", -1);

  const json sensors = user->Step({{"op", "event"}, {"event", "sensors"}, {"timeout", 5000}});
  ASSERT_TRUE(sensors["ok"]) << sensors;
  const std::string values = sensors["data"].dump();
  EXPECT_NE(values.find("138"), std::string::npos) << sensors;
  EXPECT_TRUE(values.find("31.5") != std::string::npos || values.find("32.5") != std::string::npos)
      << sensors;

  // Bad input from the page: vesk goes on serving audio.
  const json bad[] = {
      {{"op", "raw"}, {"text", "{\"event\":"}},
      {{"op", "raw"}, {"text", "[1,2,3]"}},
      {{"op", "command"}, {"event", "no_such_command"}, {"data", {{"value", 1}}}},
      {{"op", "command"},
       {"event", "modulation"},
       {"data", {{"receiver", "zero"}, {"state", "x"}}}},
      {{"op", "command"}, {"event", "modulation"}, {"data", {{"receiver", 77}, {"state", 99}}}},
      {{"op", "command"}, {"event", "fps"}, {"data", {{"value", -5}}}},
      {{"op", "raw"}, {"bytes", 16 << 20}},
  };
  for (const json& step : bad) EXPECT_TRUE(user->Step(step)["ok"]) << step;
  ExpectTone(user->AwaitTone(kToneHz - 200, 0), kToneHz - 200, "USB after the bad input", -1);

  const json info = user->Command("vesk_info", nullptr, "vesk_info");
  EXPECT_TRUE(info["ok"]) << "commands are still answered: " << info;

  // The user leaves: after the real 8 s vesk ends with the log dump and gives the radio back.
  const auto left = std::chrono::steady_clock::now();
  EXPECT_TRUE(user->Step({{"op", "leave"}})["ok"]);
  const auto code = vesk.Wait(30s);
  ASSERT_TRUE(code);
  EXPECT_GE(std::chrono::steady_clock::now() - left, 8s);
  EXPECT_EQ(*code, 1);
  const std::string out = vesk.Output();
  EXPECT_NE(out.find("vesk: log of this run:"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(kLeftLine + "\n")) << out;
  EXPECT_FALSE(radio_->Session().SessionOpen());
  ExpectNoSanitizerReport(out);
}

// The PirelDDC30 receiver over the same session: audio, spectrum and tuning.
TEST_F(EndToEnd, PirelDDC30Tour) {
  StartFw93(tools::radiosim::kProductDDC30, 22, 2);
  VeskChild& vesk = StartVesk("QZR0100001");
  ASSERT_TRUE(relay_->WaitConnected(20s));
  auto user = NewUser();
  EXPECT_TRUE(user->Command("start")["ok"]);
  ExpectSpectrumPeak(*user, kToneHz);

  RegulateGain(*user);
  user->Mode(0, 4, 100, 2900);
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "USB");
  EXPECT_TRUE(user->Command("osc", {{"receiver", 0}, {"value", kTunedHz - 200}})["ok"]);
  ASSERT_TRUE(common::testing::WaitUntil([&] { return source_->TunedHz(0) == kTunedHz - 200; }));
  ExpectTone(user->AwaitTone(kToneHz + 200, 0), kToneHz + 200, "USB after osc");
  source_->SetCarrier(kTunedHz - 200, CarrierModulation::Am);
  user->Mode(0, 0, -5000, 5000);
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "AM");

  ::kill(vesk.Pid(), SIGTERM);
  const auto code = vesk.Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(radio_->Session().SessionOpen());
  ExpectNoSanitizerReport(vesk.Output());
}

// The cloud's vesk_down and the service's SIGTERM end a session cleanly: exit 0, no dump, the
// radio given back within a few seconds.
TEST_F(EndToEnd, VeskDownAndSigtermEndTheSessionCleanly) {
  StartFw93(0xFF01);
  for (const char* how : {"vesk_down", "SIGTERM"}) {
    SCOPED_TRACE(how);
    VeskChild& vesk = StartVesk("QZR0500001", {"VESK_LOG_LEVEL=INFO"});
    ASSERT_TRUE(relay_->WaitConnected(20s));
    ASSERT_TRUE(common::testing::WaitUntil([&] { return radio_->Session().SessionOpen(); }, 20s));
    if (std::string(how) == "SIGTERM") {
      ::kill(vesk.Pid(), SIGTERM);
    } else {
      ASSERT_TRUE(relay_->Event("vesk_down"));
    }
    const auto code = vesk.Wait(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    const std::string out = vesk.Output();
    EXPECT_NE(out.find("StartApp:gracefully stopped"), std::string::npos) << out;
    EXPECT_EQ(out.find("vesk: log of this run:"), std::string::npos) << out;
    EXPECT_FALSE(radio_->Session().SessionOpen());
    ExpectNoSanitizerReport(out);
    ASSERT_TRUE(common::testing::WaitUntil([&] {
      return !relay_->Request({{"op", "status"}})->value("vesk", true);
    }));
  }
}

// The relay goes away and comes back on its port within 8 s: vesk dials again and the page
// returns to answers; gone for good, vesk ends after the real 8 s.
TEST_F(EndToEnd, ARelayThatComesBackIsDialedAgainAndOneThatStaysGoneEndsTheRun) {
  StartFw93(0xFF01);
  VeskChild& vesk = StartVesk("QZR0500001");
  ASSERT_TRUE(relay_->WaitConnected(20s));
  auto user = NewUser();
  source_->SetCarrier(kTunedHz, CarrierModulation::Am);
  EXPECT_TRUE(user->Command("start")["ok"]);
  RegulateGain(*user);
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "before the outage");

  // A relay process is started once: its successor is a new one on the same port.
  relay_ = std::make_unique<tools::relay::Relay>();
  ASSERT_TRUE(relay_->Start(relayOptions_));
  // vesk may dial in before the new control link watches, so the relay is asked, not watched.
  ASSERT_TRUE(common::testing::WaitUntil(
      [&] {
        auto status = relay_->Request({{"op", "status"}});
        return status && status->value("vesk", false);
      },
      20s));
  EXPECT_TRUE(user->Step({{"op", "control"}, {"url", relay_->ControlUrl()}})["ok"]);
  EXPECT_TRUE(user->Step({{"op", "await_open"}})["ok"]);
  const json info = user->Command("vesk_info", nullptr, "vesk_info");
  EXPECT_TRUE(info["ok"]) << info;
  // What was sent while the relay was away is lost: one break in the frame counters.
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "after the relay came back", 1);
  EXPECT_TRUE(vesk.Running());

  const auto gone = std::chrono::steady_clock::now();
  relay_->Stop();
  const auto code = vesk.Wait(30s);
  ASSERT_TRUE(code);
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 8s);
  EXPECT_EQ(*code, 1);
  const std::string out = vesk.Output();
  EXPECT_NE(out.find("core: websocket connection timeout: no connection to cloud in 8s"),
            std::string::npos)
      << out;
  EXPECT_FALSE(radio_->Session().SessionOpen());
  ExpectNoSanitizerReport(out);
}

}  // namespace
