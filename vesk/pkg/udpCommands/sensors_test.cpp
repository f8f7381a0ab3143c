/*
 * Checks the telemetry and button decoders against frames written out by hand. Each good frame is
 * decoded and compared through its JSON, its fields or its bytes, then a frame of the wrong size
 * must be refused. A table-driven test puts NaN and both infinities into each float of the three
 * telemetry layouts and expects the record to stay as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/udpCommands/buttons_header.hpp"
#include "vesk/pkg/udpCommands/fw93_sensors_header.hpp"
#include "vesk/pkg/udpCommands/hex.hpp"
#include "vesk/pkg/udpCommands/okt_sensors_header.hpp"
#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::udpCommands {
namespace {

// Written from the frame tables; floats 1.5, 10.5, 12, 1.25 and 0.1 as binary32.
constexpr const char* kSensors34 =
    "32 ff 00 1f 01 00 02 01 04 03 06 05 08 07 0a 09 0c 0b "
    "00 00 c0 3f 00 00 28 41 00 00 a0 3f 00 00 40 41";
// The three a5 bytes sit where the decoder skips; being non-zero, they would show up in Ipit or
// Upit if the skip were too short.
constexpr const char* kOkt35 =
    "42 ff 00 1f 02 00 78 56 34 12 a5 a5 a5 05 0c "
    "cd cc cc 3d 00 00 28 41 00 00 40 41 00 00 28 41 00 00 a0 3f";
// The header says command 0x18 = 24 and length 0x1c = 28, which is 46 - 18. The ff ff pair before
// the floats is skipped by the decoder.
constexpr const char* kFw93 =
    "32 ff 18 00 1c 00 00 00 00 00 00 00 00 00 11 22 33 44 "
    "02 01 04 03 06 05 08 07 0a 09 ff ff "
    "00 00 c0 3f 00 00 28 41 00 00 a0 3f 00 00 40 41";

TEST(SensorFrames, GenericFrame) {
  Sensors s;
  ASSERT_TRUE(s.SetBytes(FromHex(kSensors34)));
  // Low byte first: 32 ff is 0xff32 = 65330, and 02 01 is 0x0102 = 258.
  EXPECT_EQ(*s.Json(),
            R"({"device":65330,"cmdId":7936,"version":1,"HFFwd":258,"HFRev":772,"VHFFwd":1286,)"
            R"("ALC":1800,"Ipit":2314,"Upit":2828,"TemperatureD":1.5,"RmsPower":10.5,"HFSwr":1.25,)"
            R"("PeakPower":12})");
  EXPECT_EQ(s.Power(), 12.0f);
  EXPECT_EQ(s.SWR(), 1.25f);
  EXPECT_TRUE(s.Bytes().empty());
  // One byte too many, 35 in all: the size must match exactly, and a longer frame is not cut down.
  auto frame = FromHex(kSensors34);
  frame.push_back(0);
  Sensors kept = s;
  EXPECT_EQ(s.SetBytes(frame).error().Message(), "invalid bytes");
  EXPECT_EQ(*s.Json(), *kept.Json());
}

TEST(SensorFrames, OktFrameWithSingleByteSupplyReadings) {
  OktSensors s;
  ASSERT_TRUE(s.SetBytes(FromHex(kOkt35)));
  EXPECT_EQ(
      *s.Json(),
      R"({"device":65346,"cmd":7936,"version":2,"crc":305419896,"Ipit":5,"Upit":12,)"
      R"("TemperatureD":0.1,"TemperaturePa":10.5,"RmsPower":12,"PeakPower":10.5,"HFSwr":1.25})");
  // Here RMS is the larger value, 12 against 10.5; in the generic frame the peak is, so both
  // outcomes of MaxPower are covered.
  EXPECT_EQ(s.Power(), 12.0f);
  EXPECT_EQ(s.SWR(), 1.25f);
  // The generic frame is one byte short for this record.
  EXPECT_FALSE(s.SetBytes(FromHex(kSensors34)));
}

TEST(SensorFrames, Fw93FrameKeepsItsBytesAndCorrectsSwr) {
  Fw93Sensors s;
  s.SetAdjustSwr([](float swr) { return swr * 2; });
  const auto frame = FromHex(kFw93);
  ASSERT_TRUE(s.SetBytes(frame));
  // cmdId is 7936 although the wire says 24, HFSwr is 1.25 doubled, and Upit 1800 precedes Ipit
  // 2314 on the wire. Version and VHFFwd are 0 because the frame does not supply them.
  EXPECT_EQ(*s.Json(),
            R"({"device":65330,"cmdId":7936,"version":0,"HFFwd":258,"HFRev":772,"VHFFwd":0,)"
            R"("ALC":1286,"Ipit":2314,"Upit":1800,"TemperatureD":1.5,"RmsPower":10.5,"HFSwr":2.5,)"
            R"("PeakPower":12})");
  // The kept bytes are the raw frame, without the SWR correction.
  EXPECT_EQ(ToHex(s.Bytes()), ToHex(frame));
  logs::Capture cap;
  EXPECT_FALSE(s.SetBytes(std::span<const uint8_t>(frame).first(45)));
  EXPECT_EQ(cap.Messages("Fw93Sensors"),
            std::vector<std::string>{"Fw93Sensors:SetBytes:frame of 45 bytes, want 46"});
  EXPECT_EQ(ToHex(s.Bytes()), ToHex(frame));
}

TEST(SensorFrames, PowerAndNonFiniteValues) {
  Sensors s;
  s.RmsPower = 10.5f;
  s.PeakPower = 12;
  EXPECT_EQ(s.Power(), 12.0f);
  // Set directly, since SetBytes would refuse it; this is how Json's own check is reached.
  s.RmsPower = NAN;
  EXPECT_TRUE(std::isnan(s.Power()));
  EXPECT_FALSE(s.Json());
  // RMS is made finite again so that only the SWR can cause the next failure.
  s.RmsPower = 1;
  s.HFSwr = INFINITY;
  EXPECT_FALSE(s.Json());
}

// A frame with a reading that is no number is refused whole: the record, and so what the user
// and the tuner see, stays the last good frame's.
TEST(SensorFrames, AReadingThatIsNoNumberRefusesTheFrame) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<SensorsHeader>()> make;
    const char* good;
    std::vector<size_t> floats;  // byte offsets of the readings
  };
  // The first float follows 9 × 2 = 18 bytes in the generic frame, 2+2+2+4+3+1+1 = 15 in the Okt
  // frame and 18 + 5 × 2 + 2 = 30 in the Fw93 frame; the rest follow at steps of 4. A layout
  // change must be repeated here.
  const Case cases[] = {
      {"generic", [] { return std::make_unique<Sensors>(); }, kSensors34, {18, 22, 26, 30}},
      {"okt", [] { return std::make_unique<OktSensors>(); }, kOkt35, {15, 19, 23, 27, 31}},
      {"fw93", [] { return std::make_unique<Fw93Sensors>(); }, kFw93, {30, 34, 38, 42}},
  };
  // Binary32 values with all exponent bits set, low byte first: 00 00 c0 7f is 0x7fc00000.
  const std::vector<uint8_t> notNumbers[] = {{0x00, 0x00, 0xc0, 0x7f},   // NaN
                                             {0x00, 0x00, 0x80, 0x7f},   // +infinity
                                             {0x00, 0x00, 0x80, 0xff}};  // -infinity
  for (const Case& c : cases) {
    auto record = c.make();
    // A good frame goes in first, so a record reset to zeros by a refusal would differ from the
    // kept JSON.
    ASSERT_TRUE(record->SetBytes(FromHex(c.good)));
    const std::string kept = *record->Json();
    for (size_t at : c.floats) {
      for (const auto& bad : notNumbers) {
        SCOPED_TRACE(std::string(c.name) + " byte " + std::to_string(at) + " " + ToHex(bad));
        // A fresh copy each round keeps exactly one reading bad, so a check that left out one
        // float would be caught.
        auto frame = FromHex(c.good);
        std::copy(bad.begin(), bad.end(), frame.begin() + static_cast<ptrdiff_t>(at));
        EXPECT_FALSE(record->SetBytes(frame));
        EXPECT_EQ(*record->Json(), kept);
        EXPECT_TRUE(std::isfinite(record->Power()) && std::isfinite(record->SWR()));
      }
    }
  }
}

TEST(ButtonFrames, TwentyTwoBytes) {
  // Length 4 counts only the Data word after the 18-byte header.
  const auto frame = FromHex("32 ff 0b 00 04 00 01 00 00 00 02 00 00 00 03 00 00 00 78 56 34 12");
  Buttons b;
  ASSERT_TRUE(b.SetBytes(frame));
  EXPECT_EQ(b.Device, 0xFF32);
  EXPECT_EQ(b.Cmd, 11);
  EXPECT_EQ(b.Len, 4);
  EXPECT_EQ(b.Addr, 1u);
  EXPECT_EQ(b.Status, 2u);
  EXPECT_EQ(b.Crc, 3u);
  EXPECT_EQ(b.Data, 0x12345678u);
  EXPECT_EQ(ToHex(b.Bytes()), ToHex(frame));
  // The new value must appear in Bytes without another SetBytes, which shows that the buffer is
  // rebuilt from the fields.
  b.Data = 7;
  EXPECT_EQ(ToHex(b.Bytes().subspan(18)), "07 00 00 00");
  // Data must still be 7 afterwards; a partial decode of the 21 bytes would have changed the
  // fields.
  EXPECT_EQ(b.SetBytes(std::span<const uint8_t>(frame).first(21)).error().Message(),
            "invalid bytes");
  EXPECT_EQ(b.Data, 7u);
}

}  // namespace
}  // namespace vesk::udpCommands
