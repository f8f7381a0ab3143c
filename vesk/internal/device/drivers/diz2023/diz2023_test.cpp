/*
 * Drives the DIZ2023 driver against a simulated radio and checks both the command frames it sends
 * and the values it reports back. Each test builds a DizRig, which constructs the driver with any
 * scripted answers already in place, because the driver reads its calibration and device records
 * while it is being constructed. The tests then call driver methods and take the frames sent since
 * the last look, through UntilMarker, Skip or Commands. Expected frames are written as command,
 * address and payload, so a change in order fails a test as surely as a change in value.
 */
#include "vesk/internal/device/drivers/diz2023/diz2023.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vesk/internal/device/drivers/plain/test_rig.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::drivers::diz2023 {
namespace {

using plain::testing::Bytes;
using plain::testing::Script;
using plain::testing::U32;
using plain::testing::U64;
using plain::testing::Want;
using tools::radiosim::Reply;

constexpr uint16_t kPaKey = 36;
// Compared as a whole string, so the order of the fields matters as much as their values.
const std::string kZeroInfo =
    R"({"vendor":0,"device":0,"mcu_version":0,"fpga_version":0,"mcu_fw_date":0,)"
    R"("fpga_fw_date":0,"cpu_id":0,"serial":0,"pll":0,"pcb":0})";

struct DizRig : plain::testing::Rig<DIZ2023> {
  explicit DizRig(const Script& script = {})
      : Rig(ConstructDIZ2023, tools::radiosim::kProductDIZ2023, "diz2023", kPaKey, false, script) {}
};

TEST(DIZ2023, StartOfTwoReceiversAt156250) {
  DizRig rig;
  // Construction alone sends two requests: 14 for the calibration page, then 26 for the device
  // record.
  const auto reads = rig.UntilMarker();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].frame.cmd, 14);
  EXPECT_EQ(reads[1].frame.cmd, 26);
  ASSERT_TRUE(rig.driver->SetReceivers(2));
  rig.driver->SetSampleRate(156250);
  // Frequencies go out in tenths of a hertz with the rest dropped: 145,500,000.05 Hz is
  // 1,455,000,000.5 tenths and is sent as 1,455,000,000.
  rig.driver->SetFrequency(1, 145'500'000.05);
  rig.driver->Start();
  Bytes start;
  for (int i = 0; i < 8; ++i) tools::radiosim::Put32(start, 20);
  tools::radiosim::Put32(start, 0);
  for (uint16_t v : {2, 2, 2, 0, 0}) tools::radiosim::Put16(start, v);
  start.insert(start.end(), 4, 0);
  // Checks the hand-built payload itself: 8 x 4 + 4 + 5 x 2 + 4 = 50 bytes.
  ASSERT_EQ(start.size(), 50u);
  rig.Expect(rig.UntilMarker(), {{1, 0, start},
                                 {8, 0, U64(19'000'000)},
                                 {8, 1, U64(1'455'000'000)},
                                 {34, 0, Bytes(12, 0)},
                                 {24, 0, U32(1)},
                                 {25, 0, U32(170)}});
  rig.driver->Stop();
  // The second Stop must send nothing: a single command 2 is expected for both calls.
  rig.driver->Stop();
  rig.Expect(rig.UntilMarker(), {{2, 0, U32(0)}});
}

TEST(DIZ2023, PreampCodesAcross80MHz) {
  DizRig rig;  // HF 30 20 15 1; VHF 35 22 18 5; VHFLNA (-56 -43 -43 -30) + VHF
  rig.Skip();
  struct Step {
    double rx0Hz;
    double preampDb;
    double correction;
    std::vector<Want> sent;
  };
  // The gains -20, 0 and +10 dB give codes 0, 2 and 3, and from 80 MHz up bit 0x80 is added, so
  // +10 dB at 100 MHz is 0x83. The correction there is VHFLNA plus VHF at the same index: -30 + 5
  // = -25. Exactly 80 MHz already counts as the upper band, 1 Hz less does not. The repeated step
  // expects no frame, since its code is unchanged.
  const Step steps[] = {
      {1'900'000, -20, 30, {{5, 0, U32(0)}}},  // the first always goes out
      {50'000'000, 10, 1, {{5, 0, U32(3)}}},
      {100'000'000, 10, -25, {{5, 0, U32(0x83)}}},
      {100'000'000, 10, -25, {}},
      {80'000'000, 0, -25, {{5, 0, U32(0x82)}}},
      {79'999'999, 0, 15, {{5, 0, U32(2)}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.rx0Hz);
    rig.driver->SetFrequency(0, s.rx0Hz);
    rig.driver->SetPreamp(s.preampDb);
    EXPECT_EQ(rig.driver->CurrentPreampCoeff(), s.correction);
    rig.Expect(rig.UntilMarker(), s.sent);
  }
}

// A usable page gives HF[3] = 4 and VHFLNA[0] = 5 + 9; a refused or missing one gives the built-in
// 1 and -56 + 35 = -21. Both values are checked, so a table mixed from page and defaults would
// show.
TEST(DIZ2023, CalibrationPages) {
  struct Case {
    const char* name;
    Reply answer;
    double hf3;      // HF[3]: preamp +10 dB below 80 MHz
    double vhfLna0;  // VHFLNA[0]
  };
  std::array<double, 12> only11{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};
  std::array<double, 12> only10 = only11;
  // The reverse of only11: slot 10 is now the zero and slot 11 is filled, which must turn the page
  // down.
  only10[10] = 0;
  only10[11] = 12;
  auto with = [&](size_t i, double v) {
    std::array<double, 12> p = only11;
    // Slot 11 is filled first, so that v is the only thing that can spoil the page.
    p[11] = 12;
    p[i] = v;
    return tools::radiosim::PreampPage(p);
  };
  const Case cases[] = {
      {"only Preamp[11] zero", {.payload = tools::radiosim::PreampPage(only11)}, 4, 9 + 5},
      {"Preamp[10] zero", {.payload = tools::radiosim::PreampPage(only10)}, 1, -21},
      {"100-byte payload", {.payload = Bytes(100, 1)}, 1, -21},
      {"NaN", {.payload = with(3, std::nan(""))}, 1, -21},
      {"infinity", {.payload = with(11, std::numeric_limits<double>::infinity())}, 1, -21},
      {"beyond any front end", {.payload = with(0, -101)}, 1, -21},
      {"no answer", {.lose = true}, 1, -21},
      {"foreign product",
       {.payload = tools::radiosim::PreampPage(only11), .foreignProduct = true},
       1,
       -21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DizRig rig([&](tools::radiosim::Radio& r) { r.Script(14, {c.answer}); });
    // A new driver's receiver 0 is below 80 MHz, so this reads the HF table before the frequency
    // is moved.
    rig.driver->SetPreamp(10);
    EXPECT_EQ(rig.driver->CurrentPreampCoeff(), c.hf3);
    rig.driver->SetFrequency(0, 100'000'000);
    rig.driver->SetPreamp(-20);
    EXPECT_EQ(rig.driver->CurrentPreampCoeff(), c.vhfLna0);
  }
}

TEST(DIZ2023, AntennaSequences) {
  DizRig rig;
  rig.Skip();
  logs::Capture log;
  // Band and connector are matched without regard to case or outer spaces. The ADC input needs
  // only command 30 with 1; a numbered connector sends 30 with 0 and then its number in 21.
  rig.driver->SetAntennaSwitchRx("hf ", "adc");
  rig.Expect(rig.UntilMarker(), {{30, 0, U32(1)}});
  rig.driver->SetAntennaSwitchRx("VHF", "VHF1");
  rig.Expect(rig.UntilMarker(), {{30, 0, U32(0)}, {21, 0, U32(1)}});
  rig.driver->SetAntennaSwitchRx("HF", "HF3");
  rig.Expect(rig.UntilMarker(), {{30, 0, U32(0)}, {21, 0, U32(3)}});
  rig.driver->SetAntennaSwitchRx("HF", "VHF1");  // unknown under a known band: unchanged
  rig.Expect(rig.UntilMarker(), {{30, 0, U32(0)}, {21, 0, U32(3)}});
  // With an unknown band the last good selection, 3, is sent again and the refusal is logged.
  rig.driver->SetAntennaSwitchRx("UHF", "X1");
  rig.Expect(rig.UntilMarker(), {{30, 0, U32(0)}, {21, 0, U32(3)}});
  EXPECT_EQ(log.Count("invalid connector: X1"), 1u);
}

TEST(DIZ2023, DeviceInfoAsksThreeTimesAgainst60ByteAnswers) {
  Bytes sixty = tools::radiosim::DeviceInfoPayload({1, 0xFF42, 3, 4, 5, 6, 7, 8, 9, 10});
  // The 32-byte record is padded to 42 bytes; with the 18-byte header that makes the 60-byte
  // answer. The padding must not leak into the decoded fields.
  sixty.resize(42, 0xEE);
  DizRig rig([&](tools::radiosim::Radio& r) { r.Script(26, {Reply{.payload = sixty}}); });
  EXPECT_EQ(rig.driver->DeviceInfo(), kZeroInfo) << "stopped: the zero record";
  rig.driver->Start();
  // Drops the frames of construction and start, so that Commands below holds only what DeviceInfo
  // asked.
  rig.Skip();
  EXPECT_EQ(rig.driver->DeviceInfo(),
            R"({"vendor":1,"device":65346,"mcu_version":3,"fpga_version":4,"mcu_fw_date":5,)"
            R"("fpga_fw_date":6,"cpu_id":7,"serial":8,"pll":9,"pcb":10})");
  EXPECT_EQ(rig.Commands(), (std::vector<uint16_t>{26, 26, 26}));
}

TEST(DIZ2023, DeviceInfoStopsAtTheFirstWholeAnswer) {
  DizRig rig;
  rig.driver->Start();
  rig.Skip();
  EXPECT_NE(rig.driver->DeviceInfo().find(R"("serial":4242)"), std::string::npos);
  EXPECT_EQ(rig.Commands(), (std::vector<uint16_t>{26}));
}

TEST(DIZ2023, ExtRefTxAndSettingsPendingAcrossStops) {
  DizRig rig;
  rig.Skip();
  rig.driver->SetExtRef(false);
  rig.driver->SetTxEnable(true);
  rig.driver->SetTxPower(100);
  rig.driver->SetTxFrequency(1e8);
  EXPECT_EQ(rig.driver->TxPower(), 0u);
  EXPECT_TRUE(rig.Commands().empty());
  rig.driver->SetLowPassFilterState(1);
  rig.driver->SetExtCtrl(3, 4);
  rig.driver->SetExtRef(true);
  // 29 comes from SetExtRef, and 27 and 7 are the two settings held back while stopped; they
  // follow it and precede the start, 1.
  EXPECT_EQ(rig.Commands(), (std::vector<uint16_t>{29, 27, 7, 1, 8, 34, 24, 25}));
  EXPECT_TRUE(rig.driver->IsStarted());
  rig.driver->SetExtRef(false);
  // On a running radio the change is wrapped in a stop and a new start. 27 and 7 are absent, as
  // they were delivered before.
  EXPECT_EQ(rig.Commands(), (std::vector<uint16_t>{2, 29, 1, 8, 34, 24, 25}));
}

TEST(DIZ2023, SampleRateListAndRefusal) {
  DizRig rig;
  logs::Capture log;
  rig.driver->SetSampleRate(312500);
  rig.driver->SetSampleRate(48000);
  // The refused rate leaves the earlier one in force.
  EXPECT_EQ(rig.driver->CurrentSampleRate(), 312500);
  EXPECT_EQ(log.Count("DIZ2023:SetSampleRate:unsupported sample rate 48000"), 1u);
}

// Losing both construction reads is not fatal: the driver exists and 0 dB uses the built-in HF[2],
// 15.
TEST(DIZ2023, SilentRadioConstructsWithDefaults) {
  DizRig rig([](tools::radiosim::Radio& r) {
    r.Script(14, {Reply{.lose = true}});
    r.Script(26, {Reply{.lose = true}});
  });
  ASSERT_NE(rig.driver, nullptr);
  rig.driver->SetPreamp(0);
  EXPECT_EQ(rig.driver->CurrentPreampCoeff(), 15);
}

TEST(DIZ2023, TelemetryReachesTheUser) {
  DizRig rig;
  tools::radiosim::SensorReadings r;
  // 40.25 is exact in binary, so the text search does not depend on rounding.
  r.temperatureD = 40.25f;
  rig.radio->SendStream(tools::radiosim::SensorsFrame(0xFF42, 2, r), rig.StreamPort());
  EXPECT_NE(rig.conn.Await("sensors").find("40.25"), std::string::npos);
}

}  // namespace
}  // namespace vesk::device::drivers::diz2023
