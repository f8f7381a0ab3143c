/*
 * Runs the driver against a fake FTDI device with a simulated radio behind it, and checks the
 * exact register writes, device calls, faults and audio that result. The tests that need a device
 * build a ZimiRig, inject any failure through its role or device, and call Construct before they
 * touch Driver or Streams. The usual pattern is to note the length of the role's record, act, and
 * compare only what was appended. Order matters in those comparisons, because a control word
 * decides where the write after it goes. The rig's manual clock paces the automatic preamp, so
 * gain steps happen only when a test advances it.
 */
#include "vesk/internal/device/drivers/pirelZimi/pirel_zimi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/ftdi/fake/fake_device.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/zimi_role.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/device/streams/manager.hpp"

namespace vesk::device::drivers::pirelZimi {
namespace {

using namespace std::chrono_literals;
using common::testing::kDeadline;
using tools::radiosim::ZimiWrite;
using W = ZimiWrite;
using Record = std::vector<ZimiWrite>;

constexpr const char* kSerial = "QZR02A1";
// Control word bits, spelled out apart from the driver so that a bit moved there fails the tests.
// The low bits hold the rate code: kOn | kSpi | kWide | 8 is streaming at 3072000 Hz in 16-bit
// samples with the ADC's serial interface selected.
constexpr uint32_t kSpi = 1u << 30;
constexpr uint32_t kRst = 1u << 31;
constexpr uint32_t kOn = 1u << 19;
// Set for frequencies from 55 MHz up: 60 MHz carries it, 7 MHz does not.
constexpr uint32_t kBypass = 1u << 16;
// Asks for 16-bit samples; expected for rate codes above 4, that is for rates above 768000 Hz.
constexpr uint32_t kWide = 1u << 17;

// The bring-up as the register tables give it: the reset line low, high, low, then each ADC
// word behind a control word that selects the ADC's serial interface.
Record BringUp(uint16_t skipped = 0) {
  // Three reset writes and nine pairs make 21 entries, or 20 when one ADC word is skipped.
  Record r{{2, 0}, {2, kRst}, {2, 0}};
  for (uint16_t w : {0x0003, 0x0100, 0x0301, 0x2500, 0x3DA0, 0x41C0, 0x4208, 0x4300, 0x4A01}) {
    r.push_back({2, kSpi});
    // A failed write does not show up in the record, but the control word before it does, so only
    // the ADC word is left out.
    if (w != skipped) r.push_back({3, w});
  }
  return r;
}

// from must not exceed the record's length; tests pass a length read earlier from the same growing
// record.
Record Tail(const Record& all, size_t from) { return Record(all.begin() + from, all.end()); }

// A 1 kHz tone 10 kHz above the tuned frequency, at 48 kHz.
std::complex<double> Tone(uint8_t, uint64_t k) {
  // The phase advances by 11000/48000 of a turn per step of k whatever the rate, so at 1536000 Hz
  // the same values are a tone 352 kHz up.
  return std::polar(0.3, 2 * M_PI * 11000 * static_cast<double>(k) / 48000);
}

// Owns everything one driver needs. Members are destroyed in reverse order, so the driver and
// streams in built go before the clock, the context and the outbox they were constructed with, and
// the fake library, declared first, goes last. The default EEPROM area is 64 bytes of 0xFF, which
// the driver treats as no calibration.
struct ZimiRig {
  explicit ZimiRig(std::vector<uint8_t> area = std::vector<uint8_t>(64, 0xFF),
                   tools::radiosim::ZimiConfig config = {}) {
    device = fake.Lib().Add(kSerial, std::move(area));
    if (!config.signal) config.signal = Tone;
    role = std::make_unique<tools::radiosim::ZimiRole>(device, std::move(config));
  }
  ~ZimiRig() {
    // Ends the driver's tasks while the rest of the rig still exists. A test that has already
    // closed the driver loses nothing, as a second Close does nothing.
    if (built) built->driver->Close();
  }
  // On failure the error is kept in error and built stays empty, so Driver and Streams must not be
  // called after a false answer.
  bool Construct() {
    DeviceInfo info;
    info.serial = kSerial;
    auto made = ConstructPirelZimi(ctx, outbox, info, clock);
    if (!made) {
      error = made.error();
      return false;
    }
    built = std::move(*made);
    return true;
  }
  PirelZimi& Driver() { return *built->driver; }
  streams::Storage& Streams() { return *built->streams; }
  // The text of the reported fatal error, or an empty string while there is none.
  std::string Fault() {
    auto err = Driver().Fault()->Err();
    return err ? err->Message() : "";
  }

  common::ftdi::fake::ScopedFake fake;
  std::shared_ptr<common::ftdi::fake::FakeDevice> device;
  std::unique_ptr<tools::radiosim::ZimiRole> role;
  device::outbox::Outbox outbox;
  common::ManualClock clock;
  common::Context ctx;
  std::optional<Constructed<PirelZimi>> built;
  common::Error error{""};
};

// Four different bytes in the value show the byte order: 0x12345678 goes out as 78 56 34 12.
TEST(PirelZimiWire, RegisterRecord) {
  ftdiCMD cmd;
  cmd.addr = 3;
  cmd.value = 0x12345678;
  const std::array<uint8_t, 11> want{0x55, 0x55, 0x55, 0x55, 0x55, 0x01,
                                     0x03, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(cmd.Encode(), want);
}

// The word is hz * 2^32 / 122880000 times both factors, cut to an integer: 7 MHz gives
// 244667733.33, hence 244667733. With factors 1.0001 and 0.9999 the product is 244667730.9 and the
// expected 244667730 shows truncation, not rounding. One and a half times the clock is 6442450944,
// whose low 32 bits are 2147483648.
TEST(PirelZimiWire, NcoWord) {
  const struct {
    double hz, admin, user;
    uint32_t word;
  } cases[] = {
      {7000000, 1, 1, 244667733},
      {1900000, 1, 1, 66409813},
      {60000000, 1, 1, 2097152000},
      {70000000, 1, 1, 2446677333},
      {7000000, 1.0001, 0.9999, 244667730},
      {122880000, 1, 1, 0},  // 2^32 exactly: the low 32 bits
      {122880000 * 1.5, 1, 1, 2147483648},
      {-1, 1, 1, 0},
      {NAN, 1, 1, 0},
      {INFINITY, 1, 1, 0},
      {1e300, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    EXPECT_EQ(NcoWord(c.hz, c.admin, c.user), c.word);
  }
}

TEST(PirelZimiConstruct, BringsUpTheAdcInOrder) {
  ZimiRig r;
  // Real time, not the rig's manual clock: the reset waits are actual sleeps, so the bound below
  // is a lower one only.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.Construct()) << r.error.Message();
  // Three waits of 5 ms on the reset line.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 15ms);
  EXPECT_EQ(r.role->Record(), BringUp());
  EXPECT_EQ(r.role->Malformed(), 0u);
  EXPECT_FALSE(r.Driver().IsStarted());
  EXPECT_EQ(r.Driver().Frequency(0), 1900000);
  // The correction is the negated gain plus the calibration gains. The gain reads 1 dB until the
  // first start and the calibration is still 0, which gives -1.
  EXPECT_EQ(r.Driver().CurrentPreampCoeff(), -1);
  EXPECT_EQ(r.Driver().CurrentSampleRate(), 48000);
  EXPECT_EQ(r.Streams().Receivers(), 1);
  EXPECT_EQ(r.Streams().Bandscope(), nullptr);
  EXPECT_TRUE(r.Streams().Enabled(0));
  EXPECT_NE(r.Streams().Tx(), nullptr);
}

// A failed ADC word ends construction and closes the device once, except 0x4208, after which the
// bring-up goes on with the next word. The failing list covers the reset line, the interface
// select, and the first, second and last ADC words.
TEST(PirelZimiConstruct, AdcWordFailures) {
  {
    SCOPED_TRACE("0x4208 is tolerated");
    ZimiRig r;
    r.role->FailWrite(3, 0x4208);
    ASSERT_TRUE(r.Construct()) << r.error.Message();
    EXPECT_EQ(r.role->Record(), BringUp(0x4208));
    EXPECT_TRUE(r.Fault().empty());
  }
  const ZimiWrite failing[] = {{2, 0}, {2, kRst}, {2, kSpi}, {3, 0x0003}, {3, 0x0100}, {3, 0x4A01}};
  for (const ZimiWrite& w : failing) {
    SCOPED_TRACE(testing::Message() << int{w.addr} << " " << w.value);
    ZimiRig r;
    r.role->FailWrite(w.addr, w.value);
    ASSERT_FALSE(r.Construct());
    EXPECT_EQ(r.error.Message(), "pirel zimi: adc init");
    const auto calls = r.device->Calls();
    EXPECT_EQ(calls.back(), "Close");
    EXPECT_EQ(std::ranges::count(calls, "Close"), 1);
  }
}

// Each failing open step has its own message, passed on without the driver's prefix, and no
// register is written before the open has succeeded.
TEST(PirelZimiConstruct, OpenFailuresComeBackUnchanged) {
  const struct {
    const char* call;
    const char* error;
  } cases[] = {
      {"ResetDevice", "open ftdi: reset device"},
      {"SetBitMode", "open ftdi: set bit mode 0x00"},
      {"SetLatencyTimer", "open ftdi: set latency timer"},
      {"SetUSBParameters", "open ftdi: set usb parameters"},
      {"SetFlowControl", "open ftdi: disable rts/cts"},
      {"SetTimeouts", "open ftdi: set timeouts"},
      {"Open", "open ftdi: open device 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ZimiRig r;
    r.device->FailCall(c.call);
    ASSERT_FALSE(r.Construct());
    EXPECT_EQ(r.error.Message(), c.error);
    EXPECT_TRUE(r.role->Record().empty());
  }
  // A fresh fake library with no device added, so the serial is not found.
  common::ftdi::fake::ScopedFake none;
  device::outbox::Outbox outbox;
  DeviceInfo info;
  info.serial = kSerial;
  auto made = ConstructPirelZimi(common::Context(), outbox, info);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "open ftdi: no device with serial \"QZR02A1\"");
}

// Start after construction: the EEPROM is read, 0 dB is set (attenuator, then ADC gain word),
// the control word carries the streaming bit and the rate code, the NCO word follows and both
// buffers are purged. A second Start and Stop write nothing.
TEST(PirelZimiStart, WritesTheStartSequence) {
  ZimiRig r;
  ASSERT_TRUE(r.Construct());
  // Marks both logs after the bring-up, so the comparisons below see only what Start adds.
  const size_t mark = r.role->Record().size();
  const size_t calls = r.device->Calls().size();
  r.Driver().Start();
  EXPECT_TRUE(r.Fault().empty()) << r.Fault();
  // The first control word has the serial bit clear, which routes the next write to the
  // attenuator; setting the bit then opens the way to the ADC gain word. The bit stays set in the
  // control word that follows, as nothing has cleared it. Rate code 0 adds no bits.
  const Record want{{2, kOn}, {4, 0}, {2, kOn | kSpi}, {3, 0x2500}, {2, kOn | kSpi}, {1, 66409813}};
  EXPECT_EQ(Tail(r.role->Record(), mark), want);
  // Register writes are not listed among these calls, so the order checked here is that of the
  // EEPROM reads and the purge alone.
  const auto after = r.device->Calls();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(calls), after.end()),
            (std::vector<std::string>{"EEUASize", "EEUARead 64", "Purge 3"}));
  EXPECT_TRUE(r.Driver().IsStarted());

  const size_t started = r.role->Record().size();
  r.Driver().Start();
  r.Driver().Stop();
  EXPECT_FALSE(r.Driver().IsStarted());
  r.Driver().Stop();
  EXPECT_EQ(r.role->Record().size(), started);
  EXPECT_EQ(r.device->Calls().size(), after.size());
}

// The two gain corrections add up, 1.5 + 2 = 3.5 dB at 0 dB gain, and the two frequency factors
// multiply into the NCO word. A record that is blank, has a wrong CRC or holds unusable factors is
// no fault: the start goes through with gains of 0 and factors of 1.
TEST(PirelZimiStart, Calibration) {
  const struct {
    const char* name;
    std::vector<uint8_t> area;
    double coeff;
    uint32_t nco;
  } cases[] = {
      {"blank", std::vector<uint8_t>(64, 0xFF), 0, 66409813},
      {"crc mismatch", tools::radiosim::ZimiCalibration(1.5, 1.0001, 2, 0.9999, false), 0,
       66409813},
      {"valid", tools::radiosim::ZimiCalibration(1.5, 1.0001, 2, 0.9999), 3.5,
       static_cast<uint32_t>(1900000 * 34.952533333333335 * 0.9999 * 1.0001)},
      // Factors no radio has, under a good CRC: the ones held so far stay.
      {"gain not a number", tools::radiosim::ZimiCalibration(std::nan(""), 1, 2, 1), 0, 66409813},
      {"gain beyond any front end", tools::radiosim::ZimiCalibration(1.5, 1, 1e6, 1), 0, 66409813},
      {"frequency factor infinite",
       tools::radiosim::ZimiCalibration(1.5, std::numeric_limits<double>::infinity(), 2, 1), 0,
       66409813},
      {"frequency factor zero", tools::radiosim::ZimiCalibration(1.5, 1, 2, 0), 0, 66409813},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZimiRig r(c.area);
    ASSERT_TRUE(r.Construct());
    r.Driver().Start();
    EXPECT_TRUE(r.Fault().empty()) << r.Fault();
    EXPECT_EQ(r.Driver().CurrentPreampCoeff(), c.coeff);
    // One value exactly: a start writes the frequency once, with the calibration already applied.
    EXPECT_EQ(r.role->Values(1), std::vector<uint32_t>{c.nco});
    // Receiver 0 holds the correction of the start, not the -1 dB the session gave it before.
    EXPECT_DOUBLE_EQ(r.Driver().Extractor()->PreampFactor(), std::pow(10, c.coeff / 20));
  }
}

// Unlike a bad record, an area that cannot be read or is too short for the 36-byte record ends the
// run; 35 bytes is the longest area that still fails.
TEST(PirelZimiStart, CalibrationFailuresAreFatal) {
  const struct {
    const char* name;
    std::vector<uint8_t> area;
    const char* failCall;
    const char* fault;
  } cases[] = {
      {"size fails", std::vector<uint8_t>(64), "EEUASize",
       "pirel zimi: incorrect calibration size"},
      {"read fails", std::vector<uint8_t>(64), "EEUARead",
       "pirel zimi: incorrect calibration read size"},
      {"short", std::vector<uint8_t>(35), nullptr, "pirel zimi: unexpected EOF"},
      {"empty", {}, nullptr, "pirel zimi: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZimiRig r(c.area);
    ASSERT_TRUE(r.Construct());
    // Armed after Construct, so that only the start meets the failure.
    if (c.failCall != nullptr) r.device->FailCall(c.failCall);
    const size_t mark = r.role->Record().size();
    r.Driver().Start();
    EXPECT_EQ(r.Fault(), c.fault);
    EXPECT_TRUE(r.Driver().Fault()->Done().Done());
    // The calibration is read before the first register write, so a failed read leaves the radio
    // untouched.
    EXPECT_EQ(r.role->Record().size(), mark);
  }
}

// One failure at each stage of the start: the control word ahead of the attenuator, the NCO word,
// and the purge that comes last. The first is reported as an SPI mode failure because that control
// word switches the interface.
TEST(PirelZimiStart, StartWriteFailuresAreFatal) {
  const struct {
    const char* name;
    ZimiWrite write;
    const char* failCall;
    const char* fault;
  } cases[] = {
      {"spi for the attenuator", {2, kOn}, nullptr, "pirel zimi: invalid spi mode"},
      {"nco", {1, 66409813}, nullptr, "pirel zimi: failed to write command"},
      {"purge", {}, "Purge", "pirel zimi: failed to purge device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZimiRig r;
    ASSERT_TRUE(r.Construct());
    if (c.failCall != nullptr) {
      r.device->FailCall(c.failCall);
    } else {
      r.role->FailWrite(c.write.addr, c.write.value);
    }
    r.Driver().Start();
    EXPECT_EQ(r.Fault(), c.fault);
  }
}

// Gains below 0 dB put the ADC at 0x2500 first and then use the attenuator: -10 dB is 20 steps of
// 0.5 dB. Gains from 0 up clear the attenuator first and then raise the ADC: 4.2 dB is 8 whole
// steps, placed four bits up, so 0x2580. The correction follows the clamped request and not the
// steps, hence -4.2. Limits are 63 steps down and 12 up (0x25C0). Values that are not finite write
// nothing and leave the correction at -1.
TEST(PirelZimiSettings, GainWrites) {
  const struct {
    double db;
    Record writes;
    double coeff;
  } cases[] = {
      {-10, {{2, kSpi}, {3, 0x2500}, {2, 0}, {4, 20}}, 10},
      {4.2, {{2, 0}, {4, 0}, {2, kSpi}, {3, 0x2580}}, -4.2},
      {7, {{2, 0}, {4, 0}, {2, kSpi}, {3, 0x25C0}}, -6},
      {-40, {{2, kSpi}, {3, 0x2500}, {2, 0}, {4, 63}}, 31.5},
      {-0.25, {{2, kSpi}, {3, 0x2500}, {2, 0}, {4, 1}}, 0.25},
      {NAN, {}, -1},
      {INFINITY, {}, -1},
      {-INFINITY, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    ZimiRig r;
    ASSERT_TRUE(r.Construct());
    const size_t mark = r.role->Record().size();
    r.Driver().SetPreamp(c.db);
    EXPECT_EQ(Tail(r.role->Record(), mark), c.writes);
    EXPECT_DOUBLE_EQ(r.Driver().CurrentPreampCoeff(), c.coeff);
  }
}

// Before the start a frequency is only stored. Afterwards each change writes the NCO word, and a
// control word follows only when the 55 MHz bypass limit is crossed: going to 60 MHz crosses it,
// going on to 70 MHz does not.
TEST(PirelZimiSettings, FrequencyWhileStarted) {
  ZimiRig r;
  ASSERT_TRUE(r.Construct());
  r.Driver().SetFrequency(0, 7000000);
  EXPECT_EQ(r.role->Values(1), std::vector<uint32_t>{});  // stored only
  r.Driver().Start();
  size_t mark = r.role->Record().size();
  r.Driver().SetFrequency(0, 60000000);
  EXPECT_EQ(Tail(r.role->Record(), mark), (Record{{1, 2097152000}, {2, kOn | kSpi | kBypass}}));
  mark = r.role->Record().size();
  r.Driver().SetFrequency(0, 70000000);
  r.Driver().SetFrequency(0, 70000000);  // unchanged: nothing
  EXPECT_EQ(Tail(r.role->Record(), mark), (Record{{1, 2446677333}}));
  // There is only receiver 0; a setting for another index is dropped and its frequency reads 0.
  r.Driver().SetFrequency(1, 5000000);
  EXPECT_EQ(r.Driver().Frequency(1), 0);
  EXPECT_EQ(r.Driver().Frequency(0), 70000000);
  EXPECT_EQ(r.role->Record().size(), mark + 1);
  EXPECT_TRUE(r.Fault().empty());
}

TEST(PirelZimiSettings, SampleRates) {
  ZimiRig r;
  ASSERT_TRUE(r.Construct());
  EXPECT_EQ(r.Driver().SampleRates(),
            (std::vector<double>{48000, 96000, 192000, 384000, 768000, 1536000, 1920000, 3072000}));
  const size_t mark = r.role->Record().size();
  r.Driver().SetSampleRate(3072000);
  EXPECT_EQ(r.role->Record().size(), mark);  // reaches the device with the next start
  EXPECT_EQ(r.Driver().CurrentSampleRate(), 3072000);
  r.Driver().Start();
  // 3072000 is the eighth rate, index 7, but its code is 8, as code 7 is skipped; being above code
  // 4, it also sets kWide.
  EXPECT_EQ(r.role->Control(), kOn | kSpi | kWide | 8);
  r.Driver().Stop();
  r.Driver().SetSampleRate(768000);
  r.Driver().Start();
  // 768000 has code 4, the last with 24-bit samples, so kWide must be cleared again by the new
  // start.
  EXPECT_EQ(r.role->Control(), kOn | kSpi | 4);
  EXPECT_TRUE(r.Fault().empty());
  // The 39062.5 Hz family has no place in this device's list.
  for (double bad : {39062.5, 44100.0, 0.0}) {
    SCOPED_TRACE(bad);
    // A new rig for each bad rate, because each one ends in a fatal error that the next case must
    // not inherit.
    ZimiRig other;
    ASSERT_TRUE(other.Construct());
    other.Driver().SetSampleRate(bad);
    EXPECT_EQ(other.Fault(), "pirel zimi: invalid sample rate");
    EXPECT_EQ(other.Driver().CurrentSampleRate(), 48000);
  }
}

// Calls this radio has no hardware for must succeed without a register write, and only a receiver
// count of 1 is accepted.
TEST(PirelZimiSettings, FixedAnswers) {
  ZimiRig r;
  ASSERT_TRUE(r.Construct());
  EXPECT_EQ(r.Driver().DeviceInfo(),
            R"({"vendor":0,"device":0,"mcu_version":0,"fpga_version":0,"mcu_fw_date":0,)"
            R"("fpga_fw_date":0,"cpu_id":0,"serial":0,"pll":0,"pcb":0})");
  EXPECT_TRUE(r.Driver().SetReceivers(1));
  EXPECT_FALSE(r.Driver().SetReceivers(2));
  EXPECT_EQ(r.Driver().Capabilities().Receivers, 1);
  EXPECT_EQ(r.Driver().TxFrequency(), 0);
  EXPECT_EQ(r.Driver().TxPower(), 0);
  const size_t mark = r.role->Record().size();
  r.Driver().SetTxEnable(true);
  r.Driver().SetLowNoiseAmplifier(true);
  r.Driver().SetBandscope(true, 1e6, 2);
  r.Driver().SetExtRef(true);
  EXPECT_EQ(r.role->Record().size(), mark);
}

// The role streams only once the start has set bit 19, 16-bit samples when bit 17 is set; the
// blocks come out of receiver 0 as audio either way.
TEST(PirelZimiStream, SamplesReachReceiverZero) {
  for (double rate : {48000.0, 1536000.0}) {
    SCOPED_TRACE(rate);
    ZimiRig r;
    ASSERT_TRUE(r.Construct());
    r.Driver().SetSampleRate(rate);
    // The driver's rate sets the code in the control word; the streams are told separately so that
    // their processing runs at the same rate.
    r.Streams().SetSampleRate(r.ctx, rate);
    auto channel = r.Streams().Receiver(0);
    dsp::audioformat::Format f;
    f.Codec = dsp::audioformat::Codec::Pcm;
    f.Channels = 1;
    channel->Rx()->SetAudioFormat(f);
    channel->Start(r.ctx);
    // The receiver's channel is already reading, yet nothing arrives before the driver sets the
    // streaming bit.
    EXPECT_EQ(r.role->Transfers(), 0u);
    r.Driver().Start();
    EXPECT_EQ((r.role->Control() & kWide) != 0, rate > 768000);
    for (int i = 0; i < 5; ++i) {
      auto a = channel->Rx()->AudioChannel().RecvFor(kDeadline);
      ASSERT_TRUE(a);
      EXPECT_FALSE(a->Payload.empty());
    }
    EXPECT_GT(r.role->Transfers(), 0u);
    channel->Stop();
  }
}

// Overloaded blocks make a step of -2 dB, applied as one locked gain change; receiver 0 gets
// the correction of the new gain.
TEST(PirelZimiStream, OverloadStepsTheGainDown) {
  tools::radiosim::ZimiConfig config;
  config.adcWords = {0x9000, 0x9001, 0x9002};  // the last word of each transfer changes
  ZimiRig r(std::vector<uint8_t>(64, 0xFF), config);
  ASSERT_TRUE(r.Construct());
  auto channel = r.Streams().Receiver(0);
  channel->Start(r.ctx);
  r.Driver().Start();
  const size_t mark = r.role->Record().size();
  // Every tick sees new words; 21 readings make the first window.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  // Start has written the attenuator once, so a second value in register 4 means the step has
  // reached it. The deadline keeps a missing step from hanging the test.
  while (r.role->Values(4).size() < 2 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(r.role->AwaitTransfers(r.role->Transfers() + 3));
    // Waits for a timer to be pending on the manual clock, so that the advance is not spent before
    // the preamp task waits for its tick.
    ASSERT_TRUE(r.clock.AwaitPending(1));
    r.clock.Advance(kPreampTick);
  }
  ASSERT_TRUE(r.role->AwaitRecord(mark + 4));
  // From 0 to -2 dB is a gain below 0: the ADC word first, then 2 / 0.5 = 4 attenuator steps.
  EXPECT_EQ(Tail(r.role->Record(), mark), (Record{{2, kOn | kSpi}, {3, 0x2500}, {2, kOn}, {4, 4}}));
  // The run ends while the words keep coming: every task ends and is joined, then the device
  // is closed, once. The step task, joined, has handed the receiver the new gain's correction.
  r.Driver().Close();
  // Read after Close, because the correction is handed over outside the driver's lock, later than
  // the register writes seen above. 2 dB is a factor of about 1.259.
  EXPECT_LT(std::abs(r.Driver().Extractor()->PreampFactor() - std::pow(10, 2.0 / 20)), 1e-12);
  EXPECT_DOUBLE_EQ(r.Driver().CurrentPreampCoeff(), 2);
  r.Driver().Close();
  EXPECT_EQ(std::ranges::count(r.device->Calls(), "Close"), 1);
  channel->Stop();
}

// Bad input on the stream does not stop the audio, whereas a failed register write is fatal.
TEST(PirelZimiStream, BadLinkLeavesEverythingRunning) {
  ZimiRig r;
  ASSERT_TRUE(r.Construct());
  auto channel = r.Streams().Receiver(0);
  channel->Start(r.ctx);
  r.Driver().Start();
  ASSERT_TRUE(channel->Rx()->AudioChannel().RecvFor(kDeadline));
  // Garbage, a cut block and failing reads between the radio's transfers.
  r.device->Push(std::vector<uint8_t>(700, 0xA5));
  r.device->Push(std::vector<uint8_t>{0x55, 0x55, 0x55, 0x55, 0x01, 0, 0, 0, 1, 2, 3});
  r.device->FailReads(3);
  // Empties the queue, so the three blocks awaited next are ones delivered after this point.
  while (channel->Rx()->AudioChannel().TryRecv()) {
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel->Rx()->AudioChannel().RecvFor(kDeadline));
  r.device->Unplug();
  r.Driver().SetPreamp(-3);  // the writes fail now: a fatal device error
  // For -3 dB the first write is the control word selecting the ADC, so that is the failure
  // reported.
  EXPECT_EQ(r.Fault(), "pirel zimi: invalid spi mode");
  r.Driver().Close();
  channel->Stop();
  const size_t writes = r.device->Writes().size();
  // The driver is still started and 8 MHz differs from the stored frequency, so only the close
  // keeps this from being written.
  r.Driver().SetFrequency(0, 8e6);  // after the close nothing reaches the device
  EXPECT_EQ(r.device->Writes().size(), writes);
}

}  // namespace
}  // namespace vesk::device::drivers::pirelZimi
