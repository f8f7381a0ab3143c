/*
 * Checks the field records against byte strings, in both directions, and the conversions to the
 * firmware forms against worked values. Two tables drive the wire tests: one builds records and
 * compares their bytes, the other decodes bytes and then offers wrong lengths to prove that a
 * refused payload changes nothing. The calibration tests read binary pages from the testdata
 * directory and also damage copies of them in memory. The tests share no state, and a new record
 * type is usually covered by adding a row to each table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

#include "vesk/internal/device/commands/fields/atu.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/commands/fields/control.hpp"
#include "vesk/internal/device/commands/fields/cw.hpp"
#include "vesk/internal/device/commands/fields/device_info.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/commands/fields/start_params.hpp"
#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/udpCommands/hex.hpp"

namespace vesk::device::commands::fields {
namespace {

using udpCommands::Field;
using udpCommands::FromHex;
using udpCommands::ToHex;

// Default-constructs a T, lets fill set its fields and returns it as a Field. T has to be named by
// the caller, because a lambda does not let the compiler deduce it through std::function.
template <typename T>
std::unique_ptr<Field> Make(std::function<void(T&)> fill) {
  auto r = std::make_unique<T>();
  fill(*r);
  return r;
}

// Holds a factory rather than a record, so each object is built inside the loop, under its own
// trace name.
struct WriteCase {
  const char* name;
  std::function<std::unique_ptr<Field>()> make;
  const char* hex;  // written by hand from the wire tables
};

TEST(Fields, BytesFollowTheWireTables) {
  // Most values have distinct bytes, so a swapped field or a wrong byte order shows up in the hex.
  const WriteCase cases[] = {
      {"BoolField", [] { return std::make_unique<BoolField>(true); }, "01"},
      {"Uint8Field", [] { return std::make_unique<Uint8Field>(0xAB); }, "ab"},
      {"Int32Field", [] { return std::make_unique<Int32Field>(-2); }, "fe ff ff ff"},
      {"Uint32Field", [] { return std::make_unique<Uint32Field>(0x01020304); }, "04 03 02 01"},
      {"Int64Field", [] { return std::make_unique<Int64Field>(-2); }, "fe ff ff ff ff ff ff ff"},
      {"Uint64Field", [] { return std::make_unique<Uint64Field>(0x0102030405060708); },
       "08 07 06 05 04 03 02 01"},
      {"BsCtrl 7.1 MHz",
       [] {
         // The frequency goes out in tenths of a hertz as a u64: 7.1 MHz is 71000000, or
         // 0x043B5FC0, hence c0 5f 3b 04 from byte 3.
         return Make<BsCtrl>([](auto& r) { r.Enable = true, r.Decimate = 3, r.Frequency = 7.1e6; });
       },
       "01 03 00 c0 5f 3b 04 00 00 00 00"},
      {"BsCtrl negative",
       [] {
         // A negative frequency is sent as 0 while the other fields keep their values.
         return Make<BsCtrl>([](auto& r) { r.Enable = true, r.Decimate = 3, r.Frequency = -5; });
       },
       "01 03 00 00 00 00 00 00 00 00 00"},
      {"BsCtrl NaN", [] { return Make<BsCtrl>([](auto& r) { r.Frequency = std::nan(""); }); },
       "00 00 00 00 00 00 00 00 00 00 00"},
      {"BsCtrl huge", [] { return Make<BsCtrl>([](auto& r) { r.Frequency = 1e300; }); },
       "00 00 00 ff ff ff ff ff ff ff ff"},
      {"BandscopeLegacy",
       [] {
         // Same values as the BsCtrl row, but the frequency starts at byte 4 instead of 3, so the
         // record is 12 bytes long, not 11.
         return Make<BandscopeLegacy>(
             [](auto& r) { r.Enable = true, r.Decimate = 3, r.Frequency = 7.1e6; });
       },
       "01 03 00 00 c0 5f 3b 04 00 00 00 00"},
      {"AntDataFw93", [] { return Make<AntDataFw93>([](auto& r) { r.Rx = 1, r.Tx = 2; }); },
       "01 02"},
      {"ExtCtrlData",
       [] {
         return Make<ExtCtrlData>([](auto& r) {
           for (size_t i = 0; i < r.Data.size(); ++i) r.Data[i] = static_cast<uint8_t>(i);
         });
       },
       "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19"},
      {"ExtCtrlTavr2",
       [] { return Make<ExtCtrlTavr2>([](auto& r) { r.Rx = 0x0102, r.Tx = 0x0304; }); },
       "02 01 04 03"},
      {"ThermostatFw93",
       [] { return std::make_unique<ThermostatFw93>(NewThermostatFw93(true, 60, 40)); },
       "01 27 28"},
      {"StartParams",
       [] {
         return Make<StartParams>([](auto& r) {
           // The timeouts take 4 bytes each, the codec 4, Receivers 2, each decimation 2 and each
           // gain 1: 32 + 4 + 2 + 8 + 4 = 50 bytes.
           for (uint32_t i = 0; i < 8; ++i) r.TimeOuts[i] = i + 1;
           r.AudioCodec = 0x0A0B0C0D;
           r.Receivers = 0x0102;
           r.RxDecimation = {0x11, 0x22, 0x33, 0x44};
           r.RxGain = {5, 6, 7, 8};
         });
       },
       "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 07 00 00 00 "
       "08 00 00 00 0d 0c 0b 0a 02 01 11 00 22 00 33 00 44 00 05 06 07 08"},
      {"StartParamsTavr2",
       [] {
         return Make<StartParamsTavr2>([](auto& r) {
           r.RxPort = 0x1234, r.TxPort = 0x1235, r.AuPort = 0x1236, r.Channels = 2;
           r.SampleRate = 8, r.Duplex = true, r.Enable = true;
         });
       },
       "34 12 35 12 36 12 02 08 01 01"},
      {"OktStartParams",
       [] {
         return Make<OktStartParams>([](auto& r) {
           r.Receivers = 2, r.SampleRate = 5, r.SampleBits = 16;
           // Each timeout takes a single byte here, against four in StartParams.
           r.TimeOuts = {1, 2, 3, 4, 5, 6, 7, 8};
         });
       },
       "02 05 10 00 01 02 03 04 05 06 07 08"},
      {"SdrContinuosWave",
       [] {
         return Make<SdrContinuosWave>([](auto& r) {
           // Numbering the fields 1 to 13 in wire order makes two swapped fields visible in the
           // output.
           uint32_t v = 1;
           for (uint32_t* f :
                {&r.Enable, &r.Iambic, &r.RevPaddle, &r.BreakInEna, &r.BreakInterv, &r.PttDelay,
                 &r.Type, &r.Wpm, &r.Freq, &r.Tau, &r.Dot, &r.Dash, &r.Pause}) {
             *f = v++;
           }
         });
       },
       "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 07 00 00 00 "
       "08 00 00 00 09 00 00 00 0a 00 00 00 0b 00 00 00 0c 00 00 00 0d 00 00 00"},
      {"CwParamFw93",
       [] {
         return Make<CwParamFw93>([](auto& r) {
           r.Enable = 1, r.Iambic = 2, r.RevPaddle = 3, r.BreakIn = 4, r.BreakInterval = 5,
           r.Tau = 6;
           r.Freq = 0x0102, r.Wpm = 0x0304, r.Dot = 0x0506, r.Dash = 0x0708, r.Pause = 0x090A;
           r.DashDeadZone = 0x0B0C, r.PttDelay = 0x0D0E;
         });
       },
       "01 02 03 04 05 06 02 01 04 03 06 05 08 07 0a 09 0c 0b 0e 0d"},
      {"CwExt", [] { return Make<CwExt>([](auto& r) { r.Pressed = 1, r.Ms = 0x01020304; }); },
       "01 00 00 00 04 03 02 01"},
      {"CwExtKeyFw93",
       [] { return Make<CwExtKeyFw93>([](auto& r) { r.Pressed = true, r.Ms = 0x0102; }); },
       "01 00 02 01"},
      {"CwSign",
       [] { return Make<CwSign>([](auto& r) { r.State = 1, r.Type = 2, r.Time = 0x0304; }); },
       "01 02 04 03"},
      {"CwSigns length 8 writes two signs",
       [] {
         return Make<CwSigns>([](auto& r) {
           // Three signs are filled but Length covers two, so the bytes 09 to 0c of the third must
           // not appear.
           for (uint8_t i = 0; i < 3; ++i) {
             r.Signs[i].State = 4 * i + 1, r.Signs[i].Type = 4 * i + 2;
             // Time carries 4i + 3 in its low byte and 4i + 4 in its high byte, so little-endian
             // output counts up without a gap: sign 0 gives 01 02 03 04.
             r.Signs[i].Time = static_cast<uint16_t>((4 * i + 4) << 8 | (4 * i + 3));
           }
           r.Length = 8;
         });
       },
       "01 02 03 04 05 06 07 08"},
      {"CwSignsFw93",
       [] { return Make<CwSignsFw93>([](auto& r) {
              // The list has no count or header on the wire: two words give exactly 8 bytes.
              r.Words = {0x00010001, 0x11};
            }); },
       "01 00 01 00 11 00 00 00"},
      {"AtuParam",
       [] { return Make<AtuParam>([](auto& r) { r.L = 0x0102, r.C = 0x0304, r.Direct = 1; }); },
       "02 01 04 03 01 00"},
      {"Vek1AtuParam",
       [] {
         return Make<Vek1AtuParam>([](auto& r) {
           r.L = 1, r.C = 2, r.RxBypass = 3, r.TxBypass = 4, r.Direct = 5, r.Tx = 6,
           r.Reserver = 0x0708;
         });
       },
       "01 02 03 04 05 06 08 07"},
      {"AtuInfo",
       [] {
         return Make<AtuInfo>([](auto& r) {
           r.Id = 1, r.Boot = 2, r.Version = 3, r.Revision = 4, r.Serial = 0x05060708,
           r.Date = 0x090A;
         });
       },
       "01 02 03 04 08 07 06 05 0a 09"},
      {"DeviceInfo",
       [] {
         return Make<DeviceInfo>([](auto& r) {
           r.Vendor = 0x0102, r.Device = 0xFF32, r.McuVersion = 0x0304, r.FpgaVersion = 0x0506;
           r.McuFwDate = 0x11121314, r.FpgaFwDate = 0x21222324, r.CpuId = 0x31323334;
           r.Serial = 0x41424344, r.Pll = 0x51525354, r.Pcb = 0x61626364;
         });
       },
       "02 01 32 ff 04 03 06 05 14 13 12 11 24 23 22 21 34 33 32 31 44 43 42 41 54 53 52 51 64 63 "
       "62 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.make();
    const auto want = FromHex(c.hex);
    // Size is checked apart from the bytes because it is a separate method that has to agree with
    // what Put fills.
    EXPECT_EQ(r->Size(), want.size());
    // Both sides go through ToHex so that a failure prints readable hex.
    EXPECT_EQ(ToHex(r->Bytes()), ToHex(want));
  }
}

// A row for the decoding test: make gives an empty record, hex a valid payload, and check looks at
// the decoded fields. A null error means that the refusal is tested but its text is not.
struct ReadCase {
  const char* name;
  std::function<std::unique_ptr<Field>()> make;
  const char* hex;
  const char* error;  // the message for a length one off
  std::function<void(const Field&)> check;
  // The record's state for the unchanged check; its bytes unless it is read only.
  std::function<std::string(const Field&)> state = [](const Field& f) { return ToHex(f.Bytes()); };
};

TEST(Fields, SetBytesTakesExactlyTheWireSize) {
  const ReadCase cases[] = {
      {"Uint32Field", [] { return std::make_unique<Uint32Field>(); }, "04 03 02 01", nullptr,
       [](const Field& f) { EXPECT_EQ(static_cast<const Uint32Field&>(f).Value, 0x01020304u); }},
      {"DeviceInfo", [] { return std::make_unique<DeviceInfo>(); },
       "02 01 32 ff 04 03 06 05 14 13 12 11 24 23 22 21 34 33 32 31 44 43 42 41 54 53 52 51 64 63 "
       "62 61",
       "invalid length for DeviceInfo",
       [](const Field& f) {
         const auto& d = static_cast<const DeviceInfo&>(f);
         // The numbers are the little-endian values in decimal: 02 01 is 0x0102 = 258 and 32 ff is
         // 0xFF32 = 65330.
         EXPECT_EQ(d.Json(),
                   R"({"vendor":258,"device":65330,"mcu_version":772,"fpga_version":1286,)"
                   R"("mcu_fw_date":286397204,"fpga_fw_date":555885348,"cpu_id":825373492,)"
                   R"("serial":1094861636,"pll":1364349780,"pcb":1633837924})");
       }},
      {"DeviceInfoDDC30", [] { return std::make_unique<DeviceInfoDDC30>(); },
       "02 01 32 ff 04 03 06 05 14 13 12 11 24 23 22 21 34 33 32 31 44 43 42 41 ef be ad de "
       "54 53 52 51 64 63 62 61",
       nullptr,
       [](const Field& f) {
         // The expected record is decoded from the same bytes without ef be ad de, the word at
         // byte 24, which shows that this word is dropped and the two after it are kept.
         DeviceInfo want;
         ASSERT_TRUE(
             want.SetBytes(FromHex("02 01 32 ff 04 03 06 05 14 13 12 11 24 23 22 21 34 33 32 31 "
                                   "44 43 42 41 54 53 52 51 64 63 62 61")));
         EXPECT_TRUE(static_cast<const DeviceInfoDDC30&>(f).DeviceInfo() == want);
       }},
      {"PassportFw93", [] { return std::make_unique<PassportFw93>(); },
       "02 01 32 ff 04 03 06 05 ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee "
       "ee ee ee ee ee ee ee ee ee ee ee ee ee ee",
       nullptr,
       [](const Field& f) {
         // The tail is filled with ee so that reading a field from beyond byte 7 would give a
         // visibly wrong value.
         const auto& p = static_cast<const PassportFw93&>(f);
         EXPECT_EQ(p.Vendor, 0x0102);
         EXPECT_EQ(p.Device, 0xFF32);
         EXPECT_EQ(p.McuVersion, 0x0304);
         EXPECT_EQ(p.FpgaVersion, 0x0506);
       }},
      {"OktDeviceInfo", [] { return std::make_unique<OktDeviceInfo>(); },
       "02 01 42 ff 04 03 06 05 08 07 0a 09 0c 0b 0e 0d 11 12 14 13", "invalid length",
       [](const Field& f) {
         // The bytes 11 12 are two separate fields, 17 and 18, while 14 13 is one u16, 0x1314 =
         // 4884.
         EXPECT_EQ(static_cast<const OktDeviceInfo&>(f).Json(),
                   R"({"vendor":258,"device":65346,"mcuVersion":772,"fpgaVersion":1286,)"
                   R"("mcuFwDate":1800,"fpgaFwDate":2314,"cpuId":2828,"serial":3342,"pll":17,)"
                   R"("extRef":18,"pcb":4884})");
       },
       [](const Field& f) { return static_cast<const OktDeviceInfo&>(f).Json(); }},
      {"AtuParam", [] { return std::make_unique<AtuParam>(); }, "02 01 04 03 01 7f",
       "byte array size mismatch",
       [](const Field& f) {
         const auto& a = static_cast<const AtuParam&>(f);
         // The last payload byte, 7f, does not show up in the JSON.
         EXPECT_EQ(a.Json(), R"({"l":258,"c":772,"direct":1})");
         EXPECT_FALSE(a.IsDefault());
       }},
      {"Vek1AtuParam", [] { return std::make_unique<Vek1AtuParam>(); }, "01 02 03 04 05 06 08 07",
       "byte array size mismatch",
       [](const Field& f) {
         EXPECT_EQ(static_cast<const Vek1AtuParam&>(f).Json(),
                   R"({"L":1,"C":2,"RxBypass":3,"TxBypass":4,"Direct":5,"Tx":6,"Reserver":1800})");
       }},
      {"AtuInfo", [] { return std::make_unique<AtuInfo>(); }, "01 02 03 04 08 07 06 05 0a 09",
       "byte array size is not correct",
       [](const Field& f) {
         // The serial is a u32, 0x05060708 = 84281096, and the date a u16, 0x090A = 2314.
         EXPECT_EQ(static_cast<const AtuInfo&>(f).Json(),
                   R"({"id":1,"boot":2,"version":3,"revision":4,"serial":84281096,"date":2314})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto good = FromHex(c.hex);
    auto r = c.make();
    // Stops the test if the valid payload is refused, since the checks below compare against the
    // decoded state.
    ASSERT_TRUE(r->SetBytes(good));
    c.check(*r);
    // Taken after the valid decode, so the record holds nonzero data that a partial write by a
    // refused payload would disturb.
    const std::string kept = c.state(*r);

    auto longer = good;
    longer.push_back(0);
    // This is a view into good, not a copy, so good has to stay alive and unchanged through the
    // loop below.
    const std::span<const uint8_t> shorter = std::span<const uint8_t>(good).first(good.size() - 1);
    // Tries one byte too few, one too many and no bytes at all. The vector is wrapped in a span
    // because the braced list needs a single element type.
    for (auto bad : {shorter, std::span<const uint8_t>(longer), std::span<const uint8_t>()}) {
      SCOPED_TRACE(bad.size());
      auto s = r->SetBytes(bad);
      // Has to stop the test on failure, because the next lines read the error, which exists only
      // on a refused payload.
      ASSERT_FALSE(s);
      if (c.error != nullptr) {
        EXPECT_EQ(s.error().Message(), c.error);
      }
      // Runs after each bad input, so a change is reported under the length that caused it.
      EXPECT_EQ(c.state(*r), kept);
    }
  }
}

// Pins the full message texts, including the sizes they quote, for records whose table rows leave
// the text open or that also write a log line.
TEST(Fields, SetBytesErrorTexts) {
  Uint32Field u;
  EXPECT_EQ(u.SetBytes(FromHex("01 02 03")).error().Message(), "uint32 field: want 4 bytes, got 3");
  DeviceInfoDDC30 ddc;
  EXPECT_EQ(ddc.SetBytes(FromHex("01")).error().Message(), "passport of 1 bytes, want 36");
  PassportFw93 p;
  EXPECT_EQ(p.SetBytes(FromHex("01")).error().Message(), "passport of 1 bytes, want 44");
  // The capture has to exist before the SetBytes call whose log line it is meant to hold.
  logs::Capture cap;
  DeviceInfo d;
  EXPECT_FALSE(d.SetBytes(FromHex("01")));
  EXPECT_EQ(cap.Messages("incorrect"),
            std::vector<std::string>{"incorrect lenght for device info 32"});
}

// Both conversions turn hertz into tenths as a u64 but treat fractions differently: 1.25 Hz is
// 12.5 tenths, which Fw93 cuts to 12 and DDC30 rounds to 13.
TEST(Fields, FrequencyConversions) {
  struct Case {
    const char* name;
    double hz;
    uint64_t fw93;
    uint64_t ddc30;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Negative and NaN inputs give 0, and values too large for a u64 give its maximum. The last row,
  // 1.8e19 tenths, still fits below 2^64 but would overflow a signed 64-bit integer.
  const Case cases[] = {
      {"1.25 Hz", 1.25, 12, 13},
      {"7.1 MHz", 7.1e6, 71000000, 71000000},
      {"zero", 0, 0, 0},
      {"negative", -3.5, 0, 0},
      {"NaN", std::nan(""), 0, 0},
      {"+Inf", std::numeric_limits<double>::infinity(), kMax, kMax},
      {"huge", 1e30, kMax, kMax},
      {"just under 2^64 tenths", 1.8e18, 18000000000000000000u, 18000000000000000000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewFreqFw93(c.hz).Value, c.fw93);
    EXPECT_EQ(NewFreqDDC30(c.hz).Value, c.ddc30);
  }
}

TEST(Fields, ThermostatLimits) {
  struct Case {
    uint16_t low, high;
    uint8_t wantLow, wantHigh;
  };
  // High is capped at 255, and Low is pulled to one below High when it is not already lower: 60-40
  // gives 39-40 and 300-300 gives 254-255. With High at 0 there is no room below, so both are 0.
  const Case cases[] = {{60, 40, 39, 40}, {300, 300, 254, 255}, {5, 0, 0, 0}, {0, 0, 0, 0},
                        {20, 40, 20, 40}, {40, 40, 39, 40},     {0, 1, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << "-" << c.high);
    auto t = NewThermostatFw93(true, c.low, c.high);
    EXPECT_EQ(t.Low, c.wantLow);
    EXPECT_EQ(t.High, c.wantHigh);
  }
}

TEST(Fields, CwConversions) {
  SdrContinuosWave cw;
  cw.Enable = 1, cw.Iambic = 1, cw.Type = 1, cw.RevPaddle = 1, cw.BreakInEna = 1;
  // BreakInterv, Tau and Wpm are chosen above the limits of their target fields, to test the caps
  // at 255 and 65535.
  cw.BreakInterv = 1000, cw.Tau = 300, cw.Freq = 700, cw.Wpm = 70000, cw.Dot = 1;
  cw.Dash = 3, cw.Pause = 2, cw.PttDelay = 20;
  auto p = NewCwParamFw93(cw);
  EXPECT_EQ(p.BreakInterval, 255);
  EXPECT_EQ(p.Tau, 255);
  EXPECT_EQ(p.Iambic, 2);
  EXPECT_EQ(p.DashDeadZone, 0);
  EXPECT_EQ(p.Freq, 700);
  EXPECT_EQ(p.Wpm, 65535);  // capped, not wrapped to 4464
  EXPECT_EQ(p.PttDelay, 20);
  // The steps from here on change the same cw, so their order matters: Iambic must still be 1 here
  // for Type 0 to select mode 1 and the dead zone of 50.
  cw.Type = 0;
  EXPECT_EQ(NewCwParamFw93(cw).Iambic, 1);
  EXPECT_EQ(NewCwParamFw93(cw).DashDeadZone, 50);
  // Type is still 0, which gave a dead zone of 50 above; switching Iambic off has to clear it.
  cw.Iambic = 0;
  EXPECT_EQ(NewCwParamFw93(cw).Iambic, 0);
  EXPECT_EQ(NewCwParamFw93(cw).DashDeadZone, 0);
  cw.Enable = 256;  // would be off as a low byte
  EXPECT_EQ(NewCwParamFw93(cw).Enable, 255);

  CwExt ext;
  // Pressed is a flag, so 5 counts as pressed, while Ms is a quantity and is capped at 65535.
  ext.Pressed = 5, ext.Ms = 100000;
  auto k = NewCwExtKeyFw93(ext);
  EXPECT_TRUE(k.Pressed);
  EXPECT_EQ(k.Ms, 65535);
}

TEST(Fields, CwSignsNeverReadPastTwentySigns) {
  CwSigns signs;
  for (size_t i = 0; i < CwSigns::kMaxSigns; ++i) {
    signs.Signs[i].State = 1;
    // Using the index as Time lets the checks below tell which sign a group of bytes came from.
    signs.Signs[i].Time = static_cast<uint16_t>(i);
  }
  signs.Length = 200;  // claims 50 signs
  const auto bytes = signs.Bytes();
  ASSERT_EQ(bytes.size(), 200u);
  // Bytes 76-79 hold the last real sign, number 19: State 1, Type 0 and Time 19 = 0x0013.
  EXPECT_EQ(ToHex(std::span<const uint8_t>(bytes).subspan(76, 4)), "01 00 13 00");
  // The 120 bytes after the twentieth sign are there because Length claims them, and they have to
  // be zero.
  EXPECT_EQ(ToHex(std::span<const uint8_t>(bytes).subspan(80)),
            ToHex(std::vector<uint8_t>(120, 0)));

  // Words: sign 0 is 0x00000001 (< 16, dropped), sign i is 1 | i << 16.
  auto words = NewCwSignsFw93(signs);
  // Twenty signs are read, not the claimed fifty, and sign 0 is dropped, which leaves 19 words.
  ASSERT_EQ(words.Words.size(), 19u);
  EXPECT_EQ(words.Words[0], 0x00010001u);
  EXPECT_EQ(words.Words[18], 0x00130001u);

  CwSigns quiet;
  // State 15 with zero Type and Time makes the word 15, the largest value that is still dropped.
  quiet.Signs[0].State = 15;
  quiet.Length = 4;
  EXPECT_TRUE(NewCwSignsFw93(quiet).Words.empty());

  CwSigns back;
  ASSERT_TRUE(back.SetBytes(FromHex("01 02 03 04 05 06 07 08")));
  EXPECT_EQ(back.Length, 8);
  // Bytes 07 08 are the Time of the second sign, low byte first, hence 0x0807.
  EXPECT_EQ(back.Signs[1].Time, 0x0807);
  // 84 bytes would be 21 signs, one over the limit, and 5 bytes are not whole signs. Length
  // staying 8 shows that neither attempt touched the record.
  EXPECT_FALSE(back.SetBytes(std::vector<uint8_t>(84)));
  EXPECT_FALSE(back.SetBytes(std::vector<uint8_t>(5)));
  EXPECT_EQ(back.Length, 8);
}

// Reads a whole testdata file in binary mode. A file that cannot be opened gives an empty vector
// rather than an error, so callers assert the size first.
std::vector<uint8_t> ReadFixture(const char* name) {
  std::ifstream in(std::string(VESK_TEST_DIR) + "/testdata/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Calibration, Fw93PageDecodesWhenCrcMatches) {
  const auto page = ReadFixture("calibration_fw93.bin");
  ASSERT_EQ(page.size(), 468u);
  CalibrationCoeff c;
  ASSERT_TRUE(CalibrationPageFw93(page, &c));
  // Exact comparison works here because halves, quarters and eighths of small integers have exact
  // binary forms.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(c.Preamp[i], i + 0.5);
  EXPECT_EQ(c.Frequency[0], 1e6);
  EXPECT_EQ(c.Frequency[1], 2.5e6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.PwrMeterCoeff[i], i * 0.25f);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.PowerMeter[i], i + 0.125f);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.Power[i], -static_cast<float>(i));
  EXPECT_EQ(c.Upit, 13.75f);
  EXPECT_EQ(c.Ipit, 2.5f);
  // The largest u32 value shows that the offset is not cut or changed by a signed or float
  // conversion.
  EXPECT_EQ(c.HFOffset[3], 0xFFFFFFFFu);
  // Writing the decoded page gives the page back, CRC included.
  EXPECT_EQ(ToHex(c.Bytes()), ToHex(page));
}

TEST(Calibration, DDC30PageDecodesWhenCrcMatches) {
  const auto page = ReadFixture("calibration_ddc30.bin");
  ASSERT_EQ(page.size(), 76u);
  CalibrationCoeffDDC c;
  ASSERT_TRUE(CalibrationPageDDC30(page, &c));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.Preamp[i], i * 1.5 - 3);
  // 123456.789 has no exact binary form, so equality needs the decoded value to keep full double
  // precision.
  EXPECT_EQ(c.Frequency, 123456.789);
}

TEST(Calibration, BadPagesLeaveTheRecordUnchanged) {
  const auto good = ReadFixture("calibration_fw93.bin");
  ASSERT_EQ(good.size(), 468u);
  auto badCrc = good;
  // Damages one byte at the start of the page, while badBody flips a single bit at byte 300, far
  // from it.
  badCrc[0] ^= 0xFF;
  auto badBody = good;
  badBody[300] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<uint8_t> page;
    const char* error;
  };
  // Pages filled with one value, 0xFF or 0, have the right length and must still fail on the CRC.
  // The last two rows miss the length by one in either direction and get the size message instead.
  const Case cases[] = {
      {"crc field", badCrc, "calibration page crc mismatch"},
      {"body bit", badBody, "calibration page crc mismatch"},
      {"blank 0xff", std::vector<uint8_t>(468, 0xFF), "calibration page crc mismatch"},
      {"blank 0", std::vector<uint8_t>(468, 0), "calibration page crc mismatch"},
      {"short", std::vector<uint8_t>(good.begin(), good.end() - 1),
       "calibration page of 467 bytes, want 468"},
      {"long",
       [&] {
         auto v = good;
         v.push_back(0);
         return v;
       }(),
       "calibration page of 469 bytes, want 468"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationCoeff rec;
    // A marker value: finding 42 again after the refused page shows that the output record was not
    // written.
    rec.Upit = 42;
    auto s = CalibrationPageFw93(c.page, &rec);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    // c.error is a char pointer, so it is wrapped in a string to compare text, not addresses. Only
    // the CRC rows are also matched against ErrCalibrationCrc.
    if (std::string(c.error) == "calibration page crc mismatch") {
      EXPECT_TRUE(common::Is(s.error(), ErrCalibrationCrc));
    }
    EXPECT_EQ(rec.Upit, 42);
  }
  CalibrationCoeffDDC ddc;
  EXPECT_TRUE(common::Is(CalibrationPageDDC30(std::vector<uint8_t>(76, 0xFF), &ddc).error(),
                         ErrCalibrationCrc));
}

TEST(FieldsDeath, ReadOnlyRecordsRefuseBytes) {
  // EXPECT_DEATH runs the call in a child process and matches the text against its stderr, so the
  // test run itself goes on.
  EXPECT_DEATH(CalibrationCoeffDDC().Bytes(), "not implemented");
  EXPECT_DEATH(OktDeviceInfo().Bytes(), "implement me");
}

TEST(Fields, OktCalibrationIsDecodedWithoutCheck) {
  std::vector<uint8_t> page(320, 0);
  // The rest of the 320-byte page is zero and carries no matching checksum, yet the page is
  // accepted; only its length is tested, with 319 bytes refused.
  page[316] = 7;  // Offset[0]
  OktCalibrationCoeff c;
  ASSERT_TRUE(c.SetBytes(page));
  EXPECT_EQ(c.Offset[0], 7);
  EXPECT_FALSE(c.SetBytes(std::vector<uint8_t>(319)));
}

}  // namespace
}  // namespace vesk::device::commands::fields
