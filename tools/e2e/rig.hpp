#pragma once
// The end-to-end rig: the session of session.hpp as a test fixture. Each test is one browser run
// of a whole scenario.

#include <gtest/gtest.h>

#include "common/testing.hpp"
#include "tools/e2e/session.hpp"

namespace tools::e2e {

// The page, whose steps report their failures to the test.
class User : public Page {
 public:
  using Page::Page;
  // A mode with the band a user's application gives it.
  void Mode(int receiver, int mode, double lowHz, double highHz) {
    EXPECT_TRUE(SetMode(receiver, mode, lowHz, highHz));
  }
  bool MoveToTheDataChannel() {
    const json channel = Page::MoveToTheDataChannel();
    EXPECT_TRUE(channel["ok"]) << channel;
    return channel["ok"];
  }
};

class EndToEnd : public ::testing::Test, protected Session {
 protected:
  void SetUp() override { ASSERT_EQ(Open(), ""); }
  void TearDown() override {
    // A failure shows what vesk wrote.
    if (HasFailure() && vesk_) std::printf("vesk:\n%s\n", vesk_->Output().c_str());
    Close();
  }

  // A radio of the Fw93 family (the transceivers, PirelDDC30) with the secure channel, its
  // carrier 1 kHz above the start tuning and a sensor frame every 200 ms.
  void StartFw93(uint16_t product, uint16_t firmware = 120, uint16_t frequencyCmd = 5) {
    ASSERT_EQ(BeginFw93(product, firmware, frequencyCmd), "");
  }

  // The Fw93 radio goes silent at once, as a radio that lost its power: no stream, no telemetry,
  // no answer.
  void KillFw93() {
    sensors_.request_stop();
    sensors_.join();
    stream_->Stop();
    radio_->Stop();
  }

  // A radio of the plain link; see BeginPlain.
  void StartPlain(uint16_t product, const std::string& model) {
    ASSERT_EQ(BeginPlain(product, model), "");
  }

  // vesk for a user already on the page. The page comes first, since a loaded machine may take
  // longer to start the browser than the 20 s vesk gives its first user.
  VeskChild& StartVeskForUser(const std::string& serial, std::vector<std::string> env = {},
                              bool txEnabled = true) {
    VeskChild& vesk = StartVesk(serial, std::move(env), txEnabled);
    AnnounceUser();
    return vesk;
  }
  // The relay tells vesk only of users who arrive after it, so once vesk is on the relay the
  // cloud tells it its user is there.
  void AnnounceUser() {
    EXPECT_TRUE(relay_->WaitConnected(20s));
    EXPECT_TRUE(relay_->Event("peer-connected"));
  }

  std::unique_ptr<User> NewUser() {
    auto user = std::make_unique<User>(UserUrl(), relay_->ControlUrl());
    EXPECT_TRUE(user->Ready()) << "the page has no WebCodecs";
    EXPECT_TRUE(user->Step({{"op", "await_open"}, {"timeout", 30000}})["ok"]);
    return user;
  }

  // After the relay was started again: vesk dialed it (asked, not watched, since vesk may dial
  // in before the new control link watches), the page's cloud side follows it to its new
  // control socket, and the result of the page's own return to it.
  json AwaitTheRelaysReturn(User& user) {
    EXPECT_TRUE(common::testing::WaitUntil(
        [&] {
          auto status = relay_->Request({{"op", "status"}});
          return status && status->value("vesk", false);
        },
        20s))
        << "vesk did not dial the relay again";
    EXPECT_TRUE(user.Step({{"op", "control"}, {"url", relay_->ControlUrl()}})["ok"]);
    return user.Step({{"op", "await_open"}, {"timeout", 30000}});
  }

  // gaps: the audio frames whose counter did not follow the one before, over the whole run
  // (-1: not looked at, where the radio restarted its streams).
  static void ExpectTone(const json& tone, double hz, const std::string& what, int gaps = 0) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(tone["ok"]) << tone;
    EXPECT_GE(tone.value("samples", 0), 48000) << tone;
    EXPECT_NEAR(tone.value("freqHz", 0.0), hz, kToneToleranceHz) << tone;
    if (gaps >= 0) {
      EXPECT_EQ(tone.value("gaps", -1), gaps) << tone;
    }
    EXPECT_TRUE(tone["errors"].empty()) << tone;
  }

  // The gain regulation a user's application turns on; off, the gain sits at its maximum.
  static void RegulateGain(User& user, int receiver = 0) {
    EXPECT_TRUE(user.Command("agc_params", {{"receiver", receiver},
                                            {"attack", 2},
                                            {"decay", 300},
                                            {"hang_time", 100},
                                            {"enabled", true}})["ok"]);
  }

  // Receiver 0's spectrum lines peak at the bin of a carrier offsetHz from the tuning, and their
  // counters run on by 1. A loaded machine delivers the lines of a change late, so lines are read
  // as they come until one peaks there or the deadline passes.
  static void ExpectSpectrumPeak(User& user, double offsetHz, double rateHz = 48000) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json s = json::object();
    do {
      s = user.StepBy({{"op", "spectrum"}, {"receiver", 0}, {"lines", s.value("lines", 0) + 3}},
                      deadline);
    } while (s["ok"] == true &&
             std::abs(s["bin"].get<double>() - CarrierBin(offsetHz, rateHz, s["width"])) > 2 &&
             std::chrono::steady_clock::now() < deadline);
    const json spectrum = user.StepBy({{"op", "spectrum"}, {"receiver", 0}, {"lines", 20}},
                                      std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(spectrum["ok"]) << spectrum;
    EXPECT_NEAR(spectrum["bin"].get<double>(), CarrierBin(offsetHz, rateHz, spectrum["width"]), 2)
        << spectrum;
    EXPECT_EQ(spectrum["gaps"], 0) << spectrum;
  }

  // A user's tour of receiver 0 as every radio kind shows it, after "start": the carrier 1 kHz
  // above the tuning peaks 1 kHz right of the spectrum line's centre at the receive rate rateHz,
  // each mode holds its tone, the sidebands stay apart at a fixed gain, and an osc step moves
  // the tone; receiver 0 is left in USB, 200 Hz above the tuning.
  void TourReceiver(User& user, double rateHz) {
    ASSERT_TRUE(common::testing::WaitUntil([&] { return stream_->Sent() > 0; }, 20s));
    ExpectSpectrumPeak(user, kToneHz, rateHz);

    // The session's first mode change made on the page's mode list, which sends the mode's band
    // with it.
    source_->SetCarrier(kTunedHz + kToneHz, CarrierModulation::None);
    const json chosen = user.Step({{"op", "select_mode"}, {"mode", 4}});
    ASSERT_TRUE(chosen["ok"]) << chosen;
    EXPECT_EQ(chosen["receiver"], "USB, 100..2900 Hz") << chosen;
    ExpectTone(user.AwaitTone(kToneHz), kToneHz, "USB chosen on the page");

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
    RegulateGain(user);
    for (const Case& c : modes) {
      source_->SetCarrier(kTunedHz + c.carrierOffsetHz, c.modulation);
      user.Mode(0, c.mode, c.lowHz, c.highHz);
      ExpectTone(user.AwaitTone(kToneHz), kToneHz, c.name);
    }

    // The sidebands at a fixed gain: the carrier on the other side stays at least 30 dB down.
    EXPECT_TRUE(user.Command("agc_params", {{"receiver", 0},
                                            {"attack", 2},
                                            {"decay", 300},
                                            {"hang_time", 100},
                                            {"enabled", false}})["ok"]);
    EXPECT_TRUE(user.Command("agc_gain", {{"receiver", 0}, {"channel", 0}, {"value", 0}})["ok"]);
    for (const Case& c : {modes[0], modes[1]}) {
      SCOPED_TRACE(c.name);
      user.Mode(0, c.mode, c.lowHz, c.highHz);
      source_->SetCarrier(kTunedHz + c.carrierOffsetHz, CarrierModulation::None);
      const json own = user.AwaitTone(kToneHz);
      source_->SetCarrier(kTunedHz - c.carrierOffsetHz, CarrierModulation::None);
      // The change reaches the page late: measured until it shows or time is up.
      json other;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      do {
        other = user.Tone();
      } while (other.value("atDb", 0.0) >= own.value("atDb", 0.0) - 30 &&
               std::chrono::steady_clock::now() < deadline);
      EXPECT_LT(other.value("atDb", 0.0), own.value("atDb", 0.0) - 30) << own << other;
    }
    RegulateGain(user);

    // An osc step of 200 Hz up moves the USB tone 200 Hz down.
    source_->SetCarrier(kTunedHz + kToneHz, CarrierModulation::None);
    user.Mode(0, 4, 100, 2900);
    EXPECT_TRUE(user.Command("osc", {{"receiver", 0}, {"value", kTunedHz + 200}})["ok"]);
    ASSERT_TRUE(source_->AwaitTuned(0, kTunedHz + 200));
    ExpectTone(user.AwaitTone(kToneHz - 200), kToneHz - 200, "USB after osc");
  }

  // Receiver 1, once enabled and tuned 300 Hz up, carries its own tone beside receiver 0's (the
  // radio restarts its streams for two receivers, so receiver 0's counters are not looked at).
  void TourSecondReceiver(User& user) {
    EXPECT_TRUE(user.Command("receiver_enable", {{"receiver", 1}, {"enabled", true}})["ok"]);
    RegulateGain(user, 1);
    user.Mode(1, 4, 100, 2900);
    EXPECT_TRUE(user.Command("osc", {{"receiver", 1}, {"value", kTunedHz + 300}})["ok"]);
    ASSERT_TRUE(source_->AwaitTuned(1, kTunedHz + 300));
    ExpectTone(user.AwaitTone(kToneHz - 300, 1), kToneHz - 300, "receiver 1");
    ExpectTone(user.AwaitTone(kToneHz - 200, 0), kToneHz - 200, "receiver 0 beside receiver 1", -1);
  }

  // A sensors event carries the simulated radio's values.
  static void ExpectSensors(User& user) {
    const json sensors = user.Step({{"op", "event"}, {"event", "sensors"}, {"timeout", 20000}});
    ASSERT_TRUE(sensors["ok"]) << sensors;
    const std::string values = sensors["data"].dump();
    EXPECT_NE(values.find("138"), std::string::npos) << sensors;
    EXPECT_TRUE(values.find("31.5") != std::string::npos ||
                values.find("32.5") != std::string::npos)
        << sensors;
  }

  static void ExpectNoSanitizerReport(const std::string& output) {
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
    EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
  }
};

}  // namespace tools::e2e
