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

  std::unique_ptr<User> NewUser() {
    auto user = std::make_unique<User>(UserUrl(), relay_->ControlUrl());
    EXPECT_TRUE(user->Ready()) << "the page has no WebCodecs";
    EXPECT_TRUE(user->Step({{"op", "await_open"}})["ok"]);
    return user;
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
  // counters run on by 1.
  static void ExpectSpectrumPeak(User& user, double offsetHz, double rateHz = 48000) {
    const json spectrum = user.Step({{"op", "spectrum"}, {"receiver", 0}, {"lines", 20}});
    ASSERT_TRUE(spectrum["ok"]) << spectrum;
    EXPECT_NEAR(spectrum["bin"].get<double>(), CarrierBin(offsetHz, rateHz, spectrum["width"]), 2)
        << spectrum;
    EXPECT_EQ(spectrum["gaps"], 0) << spectrum;
  }

  static void ExpectNoSanitizerReport(const std::string& output) {
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
    EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
  }
};

}  // namespace tools::e2e
