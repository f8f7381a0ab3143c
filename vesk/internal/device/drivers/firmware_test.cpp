/*
 * Runs the firmware gate against simulated radios on the loopback address. The Firmware fixture
 * starts a session radio whose probe responder is scripted with passport answers, and its tests
 * follow those answers through FirmwareVersion and CheckFirmware. The fixture also counts
 * descriptors and threads before the radio starts, so that TearDown notices a socket or task that
 * a probe left behind. The remaining tests cover a plain radio, the wording of open errors and the
 * status check by itself.
 */
#include "vesk/internal/device/drivers/firmware.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/probe_responder.hpp"
#include "tools/radiosim/radio.hpp"
#include "tools/radiosim/session_radio.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"

namespace vesk::device::drivers {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::Passport;
using tools::radiosim::ProbeAnswer;

// Listing /proc/self/fd opens a descriptor of its own. It is in the count before and the count
// after, so the two still compare.
size_t Entries(const char* dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

flag::DeviceInfo At(int port) {
  flag::DeviceInfo d;
  d.serial = "QZR05";
  d.ip = "127.0.0.1";
  d.port = std::to_string(port);
  return d;
}

class Firmware : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(radio_.Start()); }
  // The probe's socket and receive task are gone once each probe returns.
  void TearDown() override {
    EXPECT_EQ(Entries("/proc/self/fd"), fds_);
    // A joined thread may stay listed for a moment.
    EXPECT_TRUE(common::testing::WaitUntil([&] {
      return common::testing::ThreadCount() == tasks_;
    })) << "threads: "
        << common::testing::ThreadCount() << ", want " << tasks_;
  }
  flag::DeviceInfo Device() const { return At(radio_.Port()); }

  // Declared first but started only in SetUp, after fds_ and tasks_ have been counted; that is why
  // both add one.
  tools::radiosim::SessionRadio radio_{tools::radiosim::SessionRadioConfig{}};
  size_t fds_ = Entries("/proc/self/fd") + 1;  // the radio's socket, opened in SetUp
  // The radio's receive task; counted with the system clock's timer thread already running.
  size_t tasks_ = common::testing::ThreadCount() + 1;
};

TEST_F(Firmware, OnlyAGoodPassportAnswerWithinTheWaitCounts) {
  ProbeAnswer shortOne;
  // One byte short of the 18-byte header.
  shortOne.raw = tools::radiosim::Bytes(17, 0x1A);
  ProbeAnswer refused = Passport(kProductZarnFw93, 120);
  refused.status = -1;
  ProbeAnswer otherCommand = Passport(kProductZarnFw93, 120);
  otherCommand.cmd = 27;
  struct Case {
    const char* name;
    std::vector<ProbeAnswer> answers;
    int want;  // -1: no answer
  };
  // The late answer comes at 800 ms, past the default wait of 450 ms. Three bad answers ahead of a
  // good one must not end the wait, so 121 is still found. Of two good answers the earlier counts:
  // 98, not the 99 that follows 20 ms later.
  const Case cases[] = {
      {"under a header", {shortOne}, -1},
      {"negative status", {refused}, -1},
      {"command 27", {otherCommand}, -1},
      {"silence", {}, -1},
      {"too late", {Passport(kProductZarnFw93, 120, 800ms)}, -1},
      {"good after bad ones",
       {shortOne, refused, otherCommand, Passport(kProductZarnFw93, 121, 20ms)},
       121},
      {"first good one wins",
       {Passport(kProductZarnFw93, 98), Passport(kProductZarnFw93, 99, 20ms)},
       98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    radio_.Probe().Script(c.answers);
    auto version = FirmwareVersion(Device(), kProductZarnFw93);
    if (c.want < 0) {
      ASSERT_FALSE(version);
      EXPECT_TRUE(common::Is(version.error(), ErrNoAnswer));
      EXPECT_EQ(version.error().Message(), "device did not answer");
    } else {
      ASSERT_TRUE(version) << version.error().Message();
      EXPECT_EQ(*version, c.want);
    }
  }
  // The request: command 26 at address 0 for the product, no payload, its CRC good (the
  // session radio takes no other frame).
  const auto requests = radio_.Requests();
  // One request per case: the probe does not repeat itself, even when nothing answers.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& r : requests) {
    EXPECT_EQ(r.frame.product, kProductZarnFw93);
    EXPECT_EQ(r.frame.cmd, 26);
    EXPECT_EQ(r.frame.address, 0u);
    EXPECT_TRUE(r.frame.payload.empty());
  }
  EXPECT_FALSE(radio_.SessionOpen()) << "the probe stays apart from the session";
}

TEST_F(Firmware, RecordOfTheWrongSizeGivesThePassportTexts) {
  // The probe accepts a passport from any product, so the mismatch comes to light only when the
  // record is decoded. Version 30 is above the minimum of 22 for kProductPirelDDC30, which shows
  // that the record's form is refused and not its number.
  radio_.Probe().Script({Passport(kProductZarnFw93, 30)});
  auto ddc = FirmwareVersion(Device(), kProductPirelDDC30);
  ASSERT_FALSE(ddc);
  EXPECT_EQ(ddc.error().Message(),
            "firmware is older than PirelDDC 3.0, update the device firmware");

  radio_.Probe().Script({Passport(kProductPirelDDC30, 30)});
  auto fw93 = FirmwareVersion(Device(), kProductBrekFw93);
  ASSERT_FALSE(fw93);
  EXPECT_TRUE(fw93.error().Message().starts_with("read passport: ")) << fw93.error().Message();
  // The decoder's own error must stay wrapped inside, not just be copied into the text.
  EXPECT_NE(fw93.error().Cause(), nullptr);
}

TEST_F(Firmware, GateAtTheMinimumOfEachProduct) {
  struct Case {
    uint16_t product;
    uint16_t version;
    std::string error;  // empty: passes
  };
  // Each product is tried one below its minimum and exactly at it, which pins the comparison to
  // "at least".
  const Case cases[] = {
      {kProductZarnFw93, 96, "firmware 96 is older than 97, update the device firmware"},
      {kProductZarnFw93, 97, ""},
      {kProductVek1Fw93, 96, "firmware 96 is older than 97, update the device firmware"},
      {kProductVek1Fw93, 97, ""},
      {kProductBrekFw93, 96, "firmware 96 is older than 97, update the device firmware"},
      {kProductBrekFw93, 97, ""},
      {kProductPirelDDC30, 21, "firmware 21 is older than 22, update the device firmware"},
      {kProductPirelDDC30, 22, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(common::Sprintf("%#04x at %d", c.product, c.version));
    // Each case goes the whole way, from the answer on the wire through decoding to the verdict.
    radio_.Probe().Script({Passport(c.product, c.version)});
    auto version = FirmwareVersion(Device(), c.product);
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(*version, c.version);
    auto checked = CheckFirmware(c.product, *version);
    if (c.error.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(CheckFirmware(kProductOkt, 0)) << "no minimum for the other products";
  EXPECT_TRUE(CheckFirmware(kProductDIZ2023, 0));
}

TEST(FirmwarePlainRadio, TheProbeResponderAnswersThePlainRadioToo) {
  tools::radiosim::RadioConfig config;
  // The radio is of another product than the passport it is scripted to send; the probe goes by
  // the answer's status and command alone.
  config.product = 0xFF03;
  tools::radiosim::Radio radio(config);
  ASSERT_TRUE(radio.Start());
  radio.Probe().Script({Passport(kProductZarnFw93, 97, 5ms)});
  auto version = FirmwareVersion(At(radio.CommandPort()), kProductZarnFw93);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, 97);
  EXPECT_EQ(radio.Probe().Probes(), 1u);
}

TEST(DescribeOpenError, KeepsTheSessionRefusalsAndPassesOthers) {
  using communication::ErrOldFirmware;
  using communication::ErrTimeout;
  using communication::ErrUnsupported;
  for (const common::Error& refusal : {ErrOldFirmware, ErrUnsupported}) {
    // The refusal is wrapped twice, so the test fails if only the outermost error is looked at.
    const common::Error opened =
        common::Errorf("zarn fw93: %w", common::Errorf("session: %w", refusal));
    const common::Error described = DescribeOpenError(120, opened);
    EXPECT_EQ(described.Message(),
              "firmware 120 is not supported, update the device firmware: " + opened.Message());
    EXPECT_TRUE(common::Is(described, refusal));
  }
  const common::Error timeout = common::Errorf("zarn fw93: %w", ErrTimeout);
  // Another error must come back as the same error, without the advice to update.
  EXPECT_TRUE(DescribeOpenError(120, timeout).SameAs(timeout));
}

TEST(IsAnswerOk, HeaderAndStatus) {
  // 18 zero bytes are exactly a header, with status zero.
  std::vector<uint8_t> frame(18, 0);
  EXPECT_TRUE(isAnswerOk(frame));
  // Byte 13 is the top byte of the little-endian status at bytes 10 to 13, so 0x80 sets its sign
  // bit. With 0x7F the status is large but positive, and passes.
  frame[13] = 0x80;  // status below zero
  EXPECT_FALSE(isAnswerOk(frame));
  frame[13] = 0x7F;
  EXPECT_TRUE(isAnswerOk(frame));
  EXPECT_FALSE(isAnswerOk(std::vector<uint8_t>(17, 0)));
}

}  // namespace
}  // namespace vesk::device::drivers
