// A user's tours of the simulated radios, and how a session ends.

#include <regex>

#include "tools/e2e/rig.hpp"

namespace {

using namespace tools::e2e;

TEST_F(EndToEnd, ZarnFw93TourOverTheSecureSession) {
  StartFw93(0xFF01);
  auto user = NewUser();
  VeskChild& vesk = StartVeskForUser("QZR0500001");

  // The receiver starts in AM with its default band: the modulated carrier at the tuning.
  EXPECT_TRUE(user->Command("start")["ok"]);
  source_->SetCarrier(kTunedHz, CarrierModulation::Am);
  RegulateGain(*user);
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "AM, carrier at the tuning");
  source_->SetCarrier(kTunedHz + kToneHz, CarrierModulation::None);

  TourReceiver(*user, 48000);
  TourSecondReceiver(*user);
  ExpectSensors(*user);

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
  auto user = NewUser();
  VeskChild& vesk = StartVeskForUser("QZR0100001");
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
  auto user = NewUser();
  VeskChild& vesk = StartVeskForUser("QZR0500001");
  source_->SetCarrier(kTunedHz, CarrierModulation::Am);
  EXPECT_TRUE(user->Command("start")["ok"]);
  RegulateGain(*user);
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "before the outage");

  // A relay process is started once: its successor is a new one on the same port.
  relay_ = std::make_unique<tools::relay::Relay>();
  ASSERT_TRUE(relay_->Start(relayOptions_));
  EXPECT_TRUE(AwaitTheRelaysReturn(*user)["ok"]);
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

// The radio dies under a user: the user is told why over the relay, then the run ends with exit 1
// and the same error.
TEST_F(EndToEnd, ARadioThatDiesIsToldToTheUserBeforeTheRunEnds) {
  StartFw93(0xFF01);
  auto user = NewUser();
  VeskChild& vesk = StartVeskForUser("QZR0500001");
  EXPECT_TRUE(user->Command("start")["ok"]);
  ASSERT_TRUE(common::testing::WaitUntil([&] { return stream_->Sent() > 0; }, 20s));

  KillFw93();
  // The session sender's stall is 5 s; a loaded machine may notice it later.
  const json told = user->Step({{"op", "event"}, {"event", "device_error"}, {"timeout", 30000}});
  ASSERT_TRUE(told["ok"]) << told;
  const std::string error = told["data"].value("error", "");
  EXPECT_TRUE(std::regex_match(
      error, std::regex("ZarnFw93: session sender: device stopped answering: no ping for [5-9]s")))
      << told;

  const auto code = vesk.Wait(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  const std::string out = vesk.Output();
  EXPECT_TRUE(out.ends_with("vesk: work: device: " + error + "\n")) << out;
  ExpectNoSanitizerReport(out);
}

}  // namespace
