#include "vesk/internal/device/drivers/pirelDDC30/pirel_ddc30.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/testing.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/internal/device/drivers/session/test_rig.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::drivers::pirelDDC30 {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::Bytes;
using tools::radiosim::Frame;
using tools::radiosim::Fw93RadioConfig;
using tools::radiosim::Reply;
using StepList = std::vector<std::pair<uint16_t, uint32_t>>;

constexpr uint16_t kSessionOpen = 8;
constexpr uint16_t kStart = 1;
constexpr uint16_t kPreamp = 3;
constexpr uint16_t kExtRef = 6;

Reply Refused() {
  Reply r;
  r.status = -1;
  return r;
}

Reply Lost() {
  Reply r;
  r.lose = true;
  return r;
}

Reply Answer(Bytes payload, std::chrono::milliseconds delay = {}) {
  Reply r;
  r.payload = std::move(payload);
  r.delay = delay;
  return r;
}

// The start record's receive port (bytes 0..1) and the rest as the radio saw it.
Bytes StartRecord(uint16_t port, uint8_t channels, uint8_t rate) {
  return {static_cast<uint8_t>(port),
          static_cast<uint8_t>(port >> 8),
          0,
          0,
          0,
          0,
          channels,
          rate,
          0,
          1};
}

class PirelDDC30Test : public session::testing::SessionRadioTest {
 protected:
  void Open(Fw93RadioConfig c = {}) {
    c.product = tools::radiosim::kProductDDC30;
    if (c.firmware == Fw93RadioConfig{}.firmware) c.firmware = 22;
    SessionRadioTest::Open(c);
  }
  // The driver, or none when the construction failed.
  PirelDDC30* Make() {
    built_ = ConstructPirelDDC30(ctx_, *out_, device_);
    EXPECT_TRUE(built_) << built_.error().Message();
    return built_ ? built_->driver.get() : nullptr;
  }
  void Close() {
    if (built_) built_->driver->Close();
    radio_->Stop();
  }

  // The device commands (cmd, address) from index from on, session opens apart.
  StepList Steps(size_t from) {
    auto all = radio_->Commands();
    StepList out;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].cmd != kSessionOpen) out.emplace_back(all[i].cmd, all[i].address);
    }
    return out;
  }
  size_t Count() { return radio_->Commands().size(); }
  size_t Opens() {
    size_t n = 0;
    for (const Frame& f : radio_->Commands()) n += f.cmd == kSessionOpen ? 1 : 0;
    return n;
  }
  Bytes Last(uint16_t cmd) {
    Bytes out;
    for (const Frame& f : radio_->Commands()) {
      if (f.cmd == cmd) out = f.payload;
    }
    return out;
  }
  // The steps since from up to a preamp command queued now, which goes out at once while
  // streaming: whatever came before it was sent by then.
  StepList UpToMarker(PirelDDC30& d, size_t from) {
    const size_t marks = radio_->Session().Count(kPreamp);
    d.SetPreamp(0);
    EXPECT_TRUE(radio_->Session().AwaitCount(kPreamp, marks + 1));
    StepList s = Steps(from);
    if (!s.empty() && s.back().first == kPreamp) s.pop_back();
    return s;
  }
  uint16_t RxPort() { return static_cast<uint16_t>(radio_->RxPort()); }

  common::Result<Constructed<PirelDDC30>> built_ = common::Fail("not built");
};

// The start sends the stored state before command 1, each receiver from 0 to the count.
StepList StartSteps(int receivers) {
  StepList s{{kExtRef, 0}};
  for (int i = 0; i < receivers; ++i) s.emplace_back(2, static_cast<uint32_t>(i));
  for (uint16_t cmd : {5, 3, 7, 4, 1}) s.emplace_back(cmd, 0);
  return s;
}

TEST_F(PirelDDC30Test, OpensStartsWithTheStoredStateAndStops) {
  Open();
  PirelDDC30* made = Make();
  ASSERT_NE(made, nullptr);
  auto& d = *made;
  EXPECT_EQ(Steps(0), (StepList{{26, 0}, {14, 0}}));
  EXPECT_EQ(Opens(), 1u);
  EXPECT_DOUBLE_EQ(d.CurrentPreampCoeff(), 2.5);  // attenuator out: the page's Preamp[1]
  // The passport's words in order, its u32 at 24 left out.
  EXPECT_EQ(d.DeviceInfo(), R"({"vendor":2583,"device":65298,"mcu_version":22,"fpga_version":12,)"
                            R"("mcu_fw_date":16843009,"fpga_fw_date":33686018,"cpu_id":50529027,)"
                            R"("serial":67372036,"pll":101058054,"pcb":117901063})");

  // Stored while stopped, sent by the start.
  d.SetFrequency(0, 7'100'000.05);
  d.SetExtCtrl(5, 9);
  d.SetSampleRate(39062.5);  // not in the list: kept at 48000
  EXPECT_EQ(d.CurrentSampleRate(), 48000);
  EXPECT_EQ(Count(), 3u) << "nothing sent while stopped";
  const size_t before = Count();
  d.Start();
  ASSERT_TRUE(d.IsStarted());
  EXPECT_EQ(Opens(), 2u);
  EXPECT_EQ(Steps(before), StartSteps(1));
  ASSERT_NE(RxPort(), 0);
  EXPECT_EQ(Last(1), StartRecord(RxPort(), 1, 0));
  EXPECT_EQ(Last(2), (Bytes{0xC1, 0x5F, 0x3B, 0x04, 0, 0, 0, 0}));  // 71 000 001 tenths
  EXPECT_EQ(Last(3), Bytes{1});
  EXPECT_EQ(Last(7), Bytes{1});
  EXPECT_EQ(Last(4), (Bytes{5, 0, 0, 0}));

  // While streaming a setter sends at once; rounding of .04 goes down.
  d.SetFrequency(0, 7'100'000.04);
  d.SetExtCtrl(6, 9);
  d.SetPreamp(-20);
  ASSERT_TRUE(radio_->Session().AwaitCount(3, 2));
  EXPECT_EQ(Last(2), (Bytes{0xC0, 0x5F, 0x3B, 0x04, 0, 0, 0, 0}));
  EXPECT_EQ(Last(4), (Bytes{6, 0, 0, 0})) << "the transmit byte is not sent";
  EXPECT_EQ(Last(3), Bytes{0});
  EXPECT_DOUBLE_EQ(d.CurrentPreampCoeff(), 1.5);

  d.Close();
  ASSERT_TRUE(radio_->Session().AwaitCount(1, 2));
  EXPECT_EQ(Last(1), Bytes(10, 0));
  EXPECT_FALSE(d.IsStarted());
  EXPECT_FALSE(radio_->Session().SessionOpen()) << "the close closed the session";
}

TEST_F(PirelDDC30Test, OpeningFailures) {
  using tools::radiosim::InfoMode;
  using tools::radiosim::OpenMode;
  struct Case {
    const char* name;
    Fw93RadioConfig config;
    std::vector<Reply> passport;  // none: the radio's own answer
    std::optional<InfoMode> info;
    std::optional<OpenMode> open;
    const char* error;
    bool sessionOpened;  // and so closed again
  };
  Fw93RadioConfig silent, old;
  silent.silentPassport = true;
  old.firmware = 21;
  const Bytes passport = tools::radiosim::DDC30Record(0xFF12, 22);
  const Bytes shortOne(passport.begin(), passport.end() - 1);
  Bytes longOne = passport;
  longOne.push_back(0);
  const Case cases[] = {
      {"silent passport", silent, {}, {}, {}, "ddc30: read passport: no answer", true},
      {"refused passport", {}, {Refused()}, {}, {}, "ddc30: read passport: no answer", true},
      // After the three 150 ms waits.
      {"late passport",
       {},
       {Answer(passport, 700ms)},
       {},
       {},
       "ddc30: read passport: no answer",
       true},
      {"short passport",
       {},
       {Answer(shortOne)},
       {},
       {},
       "ddc30: read passport: passport of 35 bytes, want 36",
       true},
      {"long passport",
       {},
       {Answer(longOne)},
       {},
       {},
       "ddc30: read passport: passport of 37 bytes, want 36",
       true},
      {"firmware 21",
       old,
       {},
       {},
       {},
       "ddc30: firmware 21 is older than 22, update the device firmware",
       true},
      {"firmware without secure channel",
       {},
       {},
       InfoMode::OldFirmware,
       {},
       "ddc30: session: open session: session sender: firmware without secure channel",
       false},
      {"foreign device confirm",
       {},
       {},
       {},
       OpenMode::BadConfirm,
       "ddc30: session: open session: session sender: secure handshake failed: device confirm "
       "does not match",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.config);
    if (!c.passport.empty()) radio_->Session().Script(26, c.passport);
    if (c.info) radio_->Session().SetInfoMode(*c.info);
    if (c.open) radio_->Session().SetOpenMode(*c.open);
    auto made = ConstructPirelDDC30(ctx_, *out_, device_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.error);
    if (c.info == InfoMode::OldFirmware) {
      EXPECT_TRUE(common::Is(made.error(), communication::ErrOldFirmware));
    }
    if (c.sessionOpened) {
      ASSERT_TRUE(radio_->Session().AwaitCount(kSessionOpen, 2)) << "the session is closed again";
      EXPECT_EQ(Last(kSessionOpen), Bytes{0});
      EXPECT_FALSE(radio_->Session().SessionOpen());
    }
    radio_->Stop();
  }
}

TEST_F(PirelDDC30Test, ABadPageLeavesBothCoefficientsAtZero) {
  using tools::radiosim::PageMode;
  const Bytes page = tools::radiosim::DDC30CalibrationPage(PageMode::Valid);
  struct Case {
    const char* name;
    PageMode mode;
    std::vector<Reply> replies;
    const char* warning;
  };
  const Case cases[] = {
      {"bad crc", PageMode::BadCrc, {}, "factory page is blank or corrupt: "},
      {"blank", PageMode::Blank, {}, "factory page is blank or corrupt: "},
      {"short",
       PageMode::Valid,
       {Answer(Bytes(page.begin(), page.end() - 1))},
       "factory page is blank or corrupt: calibration page of 75 bytes, want 76"},
      {"refused", PageMode::Valid, {Refused()}, "PirelDDC30:setPreampCoeffs:no factory page"},
      {"not a number",
       PageMode::Valid,
       {Answer(tools::radiosim::WithPreamp(page, 0, std::nan("")))},
       "factory page is blank or corrupt: calibration Preamp[0] = NaN dB is no gain correction"},
      {"infinite",
       PageMode::Valid,
       {Answer(tools::radiosim::WithPreamp(page, 1, -std::numeric_limits<double>::infinity()))},
       "factory page is blank or corrupt: calibration Preamp[1] = -Inf dB is no gain correction"},
      {"beyond any front end",
       PageMode::Valid,
       {Answer(tools::radiosim::WithPreamp(page, 1, 250))},
       "factory page is blank or corrupt: calibration Preamp[1] = 250 dB is no gain correction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    Fw93RadioConfig rc;
    rc.page = c.mode;
    Open(rc);
    if (!c.replies.empty()) radio_->Session().Script(14, c.replies);
    PirelDDC30* made = Make();
    ASSERT_NE(made, nullptr);
    auto& d = *made;
    EXPECT_EQ(cap.Count(c.warning), 1u);
    EXPECT_EQ(d.CurrentPreampCoeff(), 0);
    d.SetPreamp(-20);
    EXPECT_EQ(d.CurrentPreampCoeff(), 0);
    Close();
  }
}

// What the start makes of the radio's answers to the reference and the start command.
TEST_F(PirelDDC30Test, StartAnswers) {
  struct Case {
    const char* name;
    uint16_t cmd;
    std::vector<Reply> replies;
    bool started;
    const char* log;
  };
  const char* kKept = "PirelDDC30:setExtRef:device kept the internal reference";
  const char* kNotStarted = "PirelDDC30:Start:device did not start the stream";
  const Case cases[] = {
      {"refused reference", kExtRef, {Refused()}, true, kKept},
      {"lost reference", kExtRef, {Lost()}, true, kKept},
      {"refused start", kStart, {Refused()}, false, kNotStarted},
      {"lost start", kStart, {Lost()}, false, kNotStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    Open();
    PirelDDC30* made = Make();
    ASSERT_NE(made, nullptr);
    auto& d = *made;
    radio_->Session().Script(c.cmd, c.replies);
    const size_t before = Count();
    d.Start();
    EXPECT_EQ(d.IsStarted(), c.started);
    EXPECT_EQ(cap.Count(c.log), 1u);
    // Every setting went out all the same; the answers were each awaited in turn.
    StepList want = StartSteps(1);
    for (int attempt = 1; attempt < 3; ++attempt) {
      if (!c.replies[0].lose) break;
      auto at = std::find(want.begin(), want.end(), std::make_pair(c.cmd, uint32_t{0}));
      want.insert(at, {c.cmd, 0});
    }
    EXPECT_EQ(Steps(before), want);
    Close();
  }
}

// A stopped driver keeps its state: after a refused start the next start sends it all again.
TEST_F(PirelDDC30Test, ARefusedStartIsRepeatedWhole) {
  Open();
  PirelDDC30* made = Make();
  ASSERT_NE(made, nullptr);
  auto& d = *made;
  radio_->Session().Script(kStart, {Refused(), Answer({})});
  d.SetFrequency(0, 14'000'000);
  d.Start();
  ASSERT_FALSE(d.IsStarted());
  const size_t before = Count();
  d.Start();
  ASSERT_TRUE(d.IsStarted());
  EXPECT_EQ(Steps(before), StartSteps(1));
  EXPECT_EQ(Last(2), (Bytes{0x00, 0x3B, 0x58, 0x08, 0, 0, 0, 0}));  // 140 000 000 tenths
  Close();
}

// The reference answer comes after its three 300 ms waits, while the start command waits for
// its own answer, which never comes: the late answer does not stand in for it. It comes midway
// through the start's three 100 ms waits, so a loaded machine's late timer cannot move it into
// either command's waits.
TEST_F(PirelDDC30Test, ALateAnswerIsNotTakenByTheNextCommand) {
  logs::Capture cap;
  Open();
  PirelDDC30* made = Make();
  ASSERT_NE(made, nullptr);
  auto& d = *made;
  radio_->Session().Script(kExtRef, {Answer({}, 1050ms)});
  radio_->Session().Script(kStart, {Lost()});
  d.Start();
  EXPECT_FALSE(d.IsStarted());
  EXPECT_EQ(cap.Count("PirelDDC30:setExtRef:device kept the internal reference"), 1u);
  EXPECT_EQ(cap.Count("PirelDDC30:Start:device did not start the stream"), 1u);
  Close();
}

TEST_F(PirelDDC30Test, ExternalReference) {
  Open();
  PirelDDC30* made = Make();
  ASSERT_NE(made, nullptr);
  auto& d = *made;
  // While stopped only stored; the next start sends it first.
  const size_t stored = Count();
  d.SetExtRef(true);
  d.Start();
  ASSERT_TRUE(d.IsStarted());
  EXPECT_EQ(Steps(stored), StartSteps(1));
  EXPECT_EQ(Last(kExtRef), Bytes{1});

  // While streaming: the stop record, then a whole start with the new choice; unchanged: nothing.
  const size_t before = Count();
  const size_t opens = Opens();
  d.SetExtRef(false);
  d.SetExtRef(false);
  StepList want{{kStart, 0}};
  for (auto s : StartSteps(1)) want.push_back(s);
  EXPECT_EQ(UpToMarker(d, before), want);
  EXPECT_EQ(Opens(), opens + 1);
  EXPECT_EQ(Last(kExtRef), Bytes{0});
  EXPECT_TRUE(d.IsStarted());
  Close();
}

TEST_F(PirelDDC30Test, SetReceivers) {
  struct Case {
    const char* name;
    bool started;
    double rate;
    int n;
    const char* error;  // empty: accepted
    StepList sent;      // until the marker (started) or the next start (stopped)
  };
  StepList restart{{7, 0}, {kStart, 0}};  // automatic low-pass: on with two receivers
  for (auto s : StartSteps(2)) restart.push_back(s);
  const Case cases[] = {
      {"two while streaming", true, 48000, 2, "", restart},
      {"unchanged while streaming", true, 48000, 1, "", {}},
      {"four at 384 kHz",
       true,
       384000,
       4,
       "ddc 3.0: 4 receivers need a sample rate up to 192000, current is 384000",
       {}},
      {"five", true, 48000, 5, "ddc 3.0: 5 receivers, device has 1..4", {}},
      {"three while stopped", false, 48000, 3, "", StartSteps(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    PirelDDC30* made = Make();
    ASSERT_NE(made, nullptr);
    auto& d = *made;
    d.SetLowPassFilterState(2);  // off with one receiver and no bandscope
    d.SetSampleRate(c.rate);
    if (c.started) {
      d.Start();
      ASSERT_TRUE(d.IsStarted());
    }
    const size_t before = Count();
    auto set = d.SetReceivers(c.n);
    EXPECT_EQ(set ? "" : set.error().Message(), std::string(c.error));
    if (c.started) {
      EXPECT_EQ(UpToMarker(d, before), c.sent);
      EXPECT_TRUE(d.IsStarted());
    } else {
      d.Start();
      EXPECT_EQ(Steps(before), c.sent);
    }
    if (c.sent.size() > 1) {
      EXPECT_EQ(Last(7), Bytes{1});
      EXPECT_EQ(Last(kStart), StartRecord(RxPort(), static_cast<uint8_t>(c.n), 0));
    }
    Close();
  }
}

// The radio's 34-byte telemetry record passes the secure channel whole and reaches the user as
// "sensors". Its bytes 14..17 sit where a device frame has its CRC field, which the sealing
// zeroes. A record of another size is cut to a frame's length and resends the unchanged record
// (all zero before the first good one); one of a foreign product is dropped.
TEST_F(PirelDDC30Test, TelemetryReachesTheUser) {
  Open();
  ASSERT_NE(Make(), nullptr);
  tools::radiosim::SensorReadings r;
  r.hfFwd = 100;
  r.vhfFwd = 7;
  r.alc = 3;
  r.upit = 138;
  r.temperatureD = 31.5f;
  r.rmsPower = 10.5f;
  r.swr = 1.75f;
  r.peakPower = 12;
  const Bytes record = tools::radiosim::SensorsFrame(0xFF12, 1, r);
  ASSERT_EQ(record.size(), 34u);
  Bytes longer = record;
  longer.push_back(0);
  Bytes foreign = record;
  foreign[0] ^= 0xF0;
  for (const Bytes& bad : {Bytes(record.begin(), record.end() - 1), longer, foreign}) {
    radio_->Session().SendRecord(bad);
  }
  radio_->SendSensors(r);
  ASSERT_TRUE(AwaitTexts([](const std::vector<std::string>& t) { return t.size() >= 3; }));
  const std::string unchanged =
      R"({"event":"sensors","data":{"device":0,"cmdId":0,"version":0,"HFFwd":0,"HFRev":0,)"
      R"("VHFFwd":0,"ALC":0,"Ipit":0,"Upit":0,"TemperatureD":0,"RmsPower":0,"HFSwr":0,)"
      R"("PeakPower":0}})";
  const std::string want =
      R"({"event":"sensors","data":{"device":65298,"cmdId":7936,"version":1,"HFFwd":100,)"
      R"("HFRev":0,"VHFFwd":7,"ALC":3,"Ipit":0,"Upit":0,"TemperatureD":31.5,"RmsPower":10.5,)"
      R"("HFSwr":1.75,"PeakPower":12}})";
  EXPECT_EQ(Texts(), (std::vector<std::string>{unchanged, unchanged, want}));
  Close();
}

TEST_F(PirelDDC30Test, ReceiveDatagramsReachReceiverZero) {
  Open();
  PirelDDC30* made = Make();
  ASSERT_NE(made, nullptr);
  made->Start();
  ASSERT_TRUE(made->IsStarted());
  EXPECT_TRUE(AudioFromReceiverZero(*built_->streams)) << "no audio from receiver 0";
  Close();
}

}  // namespace
}  // namespace vesk::device::drivers::pirelDDC30
