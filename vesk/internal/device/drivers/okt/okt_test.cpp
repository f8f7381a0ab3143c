/*
 * Drives the driver against a simulated radio and checks the frames that arrive, the state the
 * driver reports and the errors it logs. Each test builds a rig, whose optional script replaces or
 * loses the radio's answers to the two reads of construction, 12 for calibration and 18 for device
 * information. Most tests then call Skip, so that those reads do not show up among the frames they
 * expect. UntilMarker returns the frames sent before a PA key command that serves as end mark, and
 * Commands gives just their ids.
 */
#include "vesk/internal/device/drivers/okt/okt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vesk/internal/device/drivers/plain/test_rig.hpp"
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::drivers::okt {
namespace {

using plain::testing::Bytes;
using plain::testing::Script;
using plain::testing::U32;
using plain::testing::U64;
using plain::testing::Want;
using tools::radiosim::Reply;

// Repeats the driver's value, which sits in an unnamed namespace of okt.cpp and cannot be reached
// from here; the two must stay equal.
constexpr uint16_t kPaKey = 26;

// Without a script the radio answers both reads with good records. Its calibration holds 3.5 as
// Preamp[0], which is why tests below see 23.5 at -20 dB.
struct OktRig : plain::testing::Rig<Okt> {
  explicit OktRig(const Script& script = {})
      : Rig(ConstructOkt, tools::radiosim::kProductOkt, "okt", kPaKey, true, script) {}
};

// The start of two receivers at 192000 Hz with the first receiver at 7.1 MHz.
std::vector<Want> StartOfTwo() {
  // Two receivers, rate id 2 for 192000 Hz, two zero bytes, then the eight time-outs of 255.
  // Frequencies are in tenths of Hz, so 7.1 MHz becomes 71,000,000, and the second receiver keeps
  // its initial 1.9 MHz.
  Bytes start = {2, 2, 0, 0};
  start.insert(start.end(), 8, 0xFF);
  return {{1, 0, start},         {7, 0, U64(71'000'000)}, {7, 1, U64(19'000'000)},
          {24, 0, Bytes(12, 0)}, {16, 0, U32(1)},         {17, 0, U32(170)}};
}

TEST(Okt, StartOfTwoReceiversEveryCrcValidAndThePaKeyWithout) {
  OktRig rig;
  // No Skip before this, so the two reads of construction are seen, calibration first.
  const auto reads = rig.UntilMarker();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].frame.cmd, 12);
  EXPECT_EQ(reads[1].frame.cmd, 18);
  const auto marker = tools::radiosim::PlainRequests(*rig.radio).back();
  EXPECT_EQ(marker.frame.payload, U32(1)) << "SetPAKey(5) keys";
  EXPECT_TRUE(marker.crcZero) << "the PA key goes without its CRC";
  rig.driver->SetPAKey(1);
  EXPECT_EQ(rig.Commands(), (std::vector<uint16_t>{})) << "still keyed: nothing";

  ASSERT_TRUE(rig.driver->SetReceivers(2));
  rig.driver->SetSampleRate(192000);
  rig.driver->SetFrequency(0, 7'100'000);
  EXPECT_TRUE(rig.Commands().empty()) << "stopped: only stored";
  rig.driver->Start();
  // The second Start must add nothing: the expected list holds a single start sequence.
  rig.driver->Start();
  const auto started = rig.UntilMarker();
  rig.Expect(started, StartOfTwo());
  EXPECT_TRUE(rig.driver->IsStarted());
  EXPECT_EQ(rig.driver->CurrentSampleRate(), 192000);
}

// Each case scripts one answer to command 12 and reads the result through the four gain steps. A
// zero or an empty answer gives the defaults silently, while a record that is refused gives the
// same defaults and one logged error.
TEST(Okt, CalibrationCoefficients) {
  struct Case {
    const char* name;
    Reply answer;
    std::array<double, 4> coeffs;
    bool readError;
  };
  const Case cases[] = {
      {"both set",
       {.payload = tools::radiosim::OktCalibrationPage(3.5, -12)},
       {23.5, 13.5, 3.5, -12},
       false},
      {"first zero",
       {.payload = tools::radiosim::OktCalibrationPage(0, -12)},
       {20, 10, 1, -10},
       false},
      {"second zero",
       {.payload = tools::radiosim::OktCalibrationPage(4, 0)},
       {20, 10, 1, -10},
       false},
      {"300 bytes", {.payload = Bytes(300, 0x11)}, {20, 10, 1, -10}, true},
      {"NaN",
       {.payload = tools::radiosim::OktCalibrationPage(std::nan(""), -12)},
       {20, 10, 1, -10},
       true},
      {"infinity",
       {.payload =
            tools::radiosim::OktCalibrationPage(3.5, std::numeric_limits<double>::infinity())},
       {20, 10, 1, -10},
       true},
      {"beyond any front end",
       {.payload = tools::radiosim::OktCalibrationPage(1e9, -12)},
       {20, 10, 1, -10},
       true},
      {"longer record",
       {.payload =
            [] {
              // A valid record with extra bytes behind it. The tail is ignored, so 2 and 3 still
              // give 22, 12, 2 and 3.
              Bytes b = tools::radiosim::OktCalibrationPage(2, 3);
              b.resize(400, 0x77);
              return b;
            }()},
       {22, 12, 2, 3},
       false},
      {"empty answer", {}, {20, 10, 1, -10}, false},
  };
  const double steps[] = {-20, -10, 0, 10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the rig, because the calibration is read and its error logged during
    // construction.
    logs::Capture log;
    OktRig rig([&](tools::radiosim::Radio& r) { r.Script(12, {c.answer}); });
    EXPECT_EQ(log.Count("Okt:setPreampCoeffs:read calibration: "), c.readError ? 1u : 0u);
    for (size_t i = 0; i < 4; ++i) {
      rig.driver->SetPreamp(steps[i]);
      // Exact comparison works here, since sums such as 20 + 3.5 have no rounding error in a
      // double.
      EXPECT_EQ(rig.driver->CurrentPreampCoeff(), c.coeffs[i]) << steps[i];
    }
  }
}

TEST(Okt, FirstPreampAlwaysSentAndLaterOnlyChanges) {
  OktRig rig;
  rig.Skip();
  // The frame carries the index of the step, not its dB value: -20 goes out as 0 and 10 as 3. Both
  // are sent although the driver was never started.
  rig.driver->SetPreamp(-20);
  EXPECT_EQ(rig.driver->CurrentPreampCoeff(), 23.5);
  EXPECT_EQ(rig.driver->CurrentPreampCoeff(), 23.5);
  rig.driver->SetPreamp(7);  // refused
  rig.driver->SetPreamp(10);
  rig.driver->CurrentPreampCoeff();
  rig.Expect(rig.UntilMarker(), {{4, 0, U32(0)}, {4, 0, U32(3)}});

  OktRig fresh;
  fresh.Skip();
  // Asking for the coefficient is enough to send the first setting, here index 2, the 0 dB step.
  fresh.driver->CurrentPreampCoeff();
  fresh.Expect(fresh.UntilMarker(), {{4, 0, U32(2)}});
}

TEST(Okt, TransmitKeyingFrequencyAndPower) {
  OktRig rig;
  rig.Skip();
  EXPECT_EQ(rig.driver->TxFrequency(), 190000);
  // This request leaves no trace. Had it been stored, the first SetTxEnable after Start would
  // count as no change and send nothing.
  rig.driver->SetTxEnable(true);
  EXPECT_TRUE(rig.Commands().empty()) << "nothing while stopped";
  rig.driver->SetTxPower(100);
  // Given in tenths of Hz and cut, not rounded: 70,500,000.9 goes out as 70,500,000.
  rig.driver->SetTxFrequency(70'500'000.9);
  EXPECT_TRUE(rig.Commands().empty());
  rig.driver->Start();
  rig.Skip();
  rig.driver->SetTxEnable(true);
  rig.driver->SetTxEnable(true);
  rig.Expect(rig.UntilMarker(), {{15, 0, U32(100)}, {8, 0, U64(70'500'000)}, {5, 0, U32(1)}});
  // Both calls send 0. NaN differs from the stored frequency, and -5 then differs from the stored
  // NaN; the unchanged power of 100 sends nothing.
  rig.driver->SetTxFrequency(std::numeric_limits<double>::quiet_NaN());
  rig.driver->SetTxFrequency(-5);
  rig.driver->SetTxPower(100);
  rig.Expect(rig.UntilMarker(), {{8, 0, U64(0)}, {8, 0, U64(0)}});
  // A stop while keyed unkeys first.
  rig.driver->Stop();
  rig.Expect(rig.UntilMarker(), {{15, 0, U32(0)}, {5, 0, U32(0)}, {2, 0, U32(0)}});
  // Unkeying sent power 0 to the radio, but the level the user set is kept for the next keying.
  EXPECT_EQ(rig.driver->TxPower(), 100u);
  rig.driver->Stop();
  EXPECT_TRUE(rig.Commands().empty());
}

TEST(Okt, FrequenciesSaturateAndTruncate) {
  OktRig rig;
  rig.driver->Start();
  rig.Skip();
  logs::Capture log;
  // Hz here, unlike SetTxFrequency: 1,000,000.07 Hz is 10,000,000.7 tenths and goes out as
  // 10,000,000. The repeat is no change and sends nothing.
  rig.driver->SetFrequency(0, 1'000'000.07);
  rig.driver->SetFrequency(0, 1'000'000.07);
  rig.driver->SetFrequency(0, std::nan(""));
  // Sends 0 a second time: the change is judged on the value asked for, not on the one that
  // reaches the wire.
  rig.driver->SetFrequency(0, -3);
  rig.driver->SetFrequency(2, 5);
  rig.driver->SetFrequency(1, 3'000'000);  // one receiver: stored only
  rig.Expect(rig.UntilMarker(), {{7, 0, U64(10'000'000)}, {7, 0, U64(0)}, {7, 0, U64(0)}});
  EXPECT_EQ(log.Count("Okt:SetFrequency:no receiver 2"), 1u);
  EXPECT_EQ(rig.driver->Frequency(1), 3'000'000);
}

TEST(Okt, SampleRateOnlyFromItsList) {
  OktRig rig;
  logs::Capture log;
  rig.driver->SetSampleRate(384000);
  for (double bad : {768000.0, 39062.5, 0.0}) rig.driver->SetSampleRate(bad);
  EXPECT_EQ(rig.driver->CurrentSampleRate(), 384000);
  EXPECT_EQ(log.Count("Okt:SetSampleRate:unsupported sample rate 768000"), 1u);
  // The prefix without a number counts all three refusals, and the rate set before them stays.
  EXPECT_EQ(log.Count("Okt:SetSampleRate:unsupported sample rate "), 3u);
  EXPECT_EQ(rig.driver->SampleRates(), (std::vector<double>{48000, 96000, 192000, 384000}));
}

TEST(Okt, ExtRefRestartsAlsoWhileStopped) {
  OktRig rig;
  rig.Skip();
  // Already off, so there is neither a frame nor a restart.
  rig.driver->SetExtRef(false);
  EXPECT_TRUE(rig.Commands().empty());
  rig.driver->SetExtRef(true);
  auto frames = rig.UntilMarker();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].frame.cmd, 21);
  EXPECT_EQ(frames[0].frame.payload, U32(1));
  std::vector<uint16_t> ids;
  for (const auto& r : frames) ids.push_back(r.frame.cmd);
  // The reference goes out before the start sequence, and the driver ends up running although it
  // was stopped before. One receiver means a single frequency frame.
  EXPECT_EQ(ids, (std::vector<uint16_t>{21, 1, 7, 24, 16, 17}));
  EXPECT_TRUE(rig.driver->IsStarted());
  rig.driver->SetExtRef(false);
  // While running, the stop (2) comes before the new reference, then the full start again.
  EXPECT_EQ(rig.Commands(), (std::vector<uint16_t>{2, 21, 1, 7, 24, 16, 17}));
}

TEST(Okt, SettingsChangedWhileStoppedGoOutBeforeTheNextStart) {
  OktRig rig;
  rig.Skip();
  rig.driver->Start();
  rig.Skip();
  rig.driver->SetExtCtrl(5, 9);
  rig.driver->SetExtCtrl(5, 9);
  // The payload is 13 bytes of the first argument followed by 13 of the second.
  Bytes ext(13, 5);
  ext.insert(ext.end(), 13, 9);
  rig.Expect(rig.UntilMarker(), {{6, 0, ext}});
  rig.driver->Stop();
  rig.driver->SetLowPassFilterState(1);
  rig.driver->SetExtCtrl(1, 2);
  EXPECT_EQ(rig.Commands(), (std::vector<uint16_t>{2}));
  rig.driver->Start();
  Bytes ext2(13, 1);
  ext2.insert(ext2.end(), 13, 2);
  const auto frames = rig.UntilMarker();
  ASSERT_GE(frames.size(), 2u);
  // Both stored settings must arrive ahead of the start command.
  rig.Expect({frames[0], frames[1]}, {{19, 0, U32(1)}, {6, 0, ext2}});
  // Nothing pending: exactly the start sequence, whatever was set and reset meanwhile.
  rig.driver->Stop();
  // Off and on again ends at the value the radio already has, so the next start sends no setting.
  rig.driver->SetLowPassFilterState(0);
  rig.driver->SetLowPassFilterState(1);
  rig.driver->Start();
  EXPECT_EQ(rig.Commands(), (std::vector<uint16_t>{2, 1, 7, 24, 16, 17}));
}

TEST(Okt, CwGoesOutAtOnceUnchanged) {
  OktRig rig;
  rig.Skip();
  // The driver is never started in this test: CW frames do not wait for a stream.
  client::user::dataHandler::SdrContinuosWave cw;
  cw.Enable = 1;
  cw.Wpm = 25;
  cw.Pause = 0xA0B0C0D0;
  client::user::dataHandler::CwSigns signs;
  signs.Signs[0].State = 1;
  signs.Signs[0].Type = 2;
  // Two different bytes show the order on the wire: 0x0304 arrives as 4, 3.
  signs.Signs[0].Time = 0x0304;
  signs.Length = 8;
  client::user::dataHandler::CwExt ext;
  ext.Pressed = 1;
  ext.Ms = 40;
  rig.driver->SetCwParams(cw);
  rig.driver->AddSigns(signs);
  rig.driver->SetCwExt(ext);
  Bytes cwBytes;
  // Thirteen 32-bit words: Enable is the first, Wpm the eighth and Pause the last.
  for (uint32_t v : {1u, 0u, 0u, 0u, 0u, 0u, 0u, 25u, 0u, 0u, 0u, 0u, 0xA0B0C0D0u}) {
    tools::radiosim::Put32(cwBytes, v);
  }
  Bytes extBytes = U32(1);
  tools::radiosim::Put32(extBytes, 40);
  rig.Expect(rig.UntilMarker(),
             {{22, 0, cwBytes}, {36, 0, {1, 2, 4, 3, 0, 0, 0, 0}}, {38, 0, extBytes}});
}

TEST(Okt, CloseUnkeysAndStopsAfterTheRunEnded) {
  OktRig rig;
  rig.driver->SetTxPower(7);
  rig.driver->Start();
  rig.Skip();
  rig.driver->SetTxEnable(true);
  rig.stop();  // the run's context ends, as on a signal
  rig.driver->Close();
  // Close has shut the link, so no marker can follow; the test waits for a count instead. Keying
  // gives 15, 8, 5 and closing gives 15, 5, 2.
  ASSERT_TRUE(rig.radio->AwaitRequests(rig.seen + 6));
  std::vector<uint16_t> ids;
  const auto all = tools::radiosim::PlainRequests(*rig.radio);
  for (size_t i = rig.seen; i < all.size(); ++i) ids.push_back(all[i].frame.cmd);
  EXPECT_EQ(ids, (std::vector<uint16_t>{15, 8, 5, 15, 5, 2}));
}

TEST(Okt, DeviceInfoAndItsFallbacks) {
  {
    OktRig rig;
    EXPECT_EQ(rig.driver->DeviceInfo(),
              R"({"vendor":1,"device":65283,"mcuVersion":12,"fpgaVersion":7,"mcuFwDate":2301,)"
              R"("fpgaFwDate":2302,"cpuId":77,"serial":1234,"pll":1,"extRef":0,"pcb":3})");
  }
  const Bytes info = tools::radiosim::OktDeviceInfoPayload({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // A byte count on either side of the right one, a lost answer, a frame that is too short, and a
  // good payload under another product. Each must leave the information at its zeros.
  const Reply bad[] = {{.payload = Bytes(19, 1)},
                       {.payload = Bytes(21, 1)},
                       {.lose = true},
                       {.raw = Bytes{1, 2, 3}},
                       {.payload = info, .foreignProduct = true}};
  for (const Reply& r : bad) {
    OktRig rig([&](tools::radiosim::Radio& radio) { radio.Script(18, {r}); });
    EXPECT_EQ(rig.driver->DeviceInfo(),
              R"({"vendor":0,"device":0,"mcuVersion":0,"fpgaVersion":0,"mcuFwDate":0,)"
              R"("fpgaFwDate":0,"cpuId":0,"serial":0,"pll":0,"extRef":0,"pcb":0})");
  }
}

TEST(Okt, SilentRadioStillConstructsWithDefaults) {
  OktRig rig([](tools::radiosim::Radio& r) {
    r.Script(12, {Reply{.lose = true}});
    r.Script(18, {Reply{.lose = true}});
  });
  ASSERT_NE(rig.driver, nullptr);
  rig.driver->SetPreamp(10);
  // The default for +10 dB. The read gives up without an answer, and construction still succeeds.
  EXPECT_EQ(rig.driver->CurrentPreampCoeff(), -10);
}

TEST(Okt, LateCalibrationAnswerIsNotTakenByTheNextRead) {
  // The calibration answer comes after its wait; the device-information read must not take it.
  OktRig rig([](tools::radiosim::Radio& r) {
    r.Script(12, {Reply{.payload = tools::radiosim::OktCalibrationPage(3.5, -12),
                        .delay = std::chrono::milliseconds(500)}});
  });
  rig.driver->SetPreamp(10);
  // The default -10 instead of the scripted -12 shows that the answer came too late, and the
  // vendor below shows that the second read got its own answer.
  EXPECT_EQ(rig.driver->CurrentPreampCoeff(), -10);
  EXPECT_NE(rig.driver->DeviceInfo().find(R"("vendor":1)"), std::string::npos);
}

TEST(Okt, OpenFailures) {
  device::outbox::Outbox outbox;
  DeviceInfo d;
  d.serial = "QZR03";
  d.ip = "127.0.0.1";
  // Above 65535, the highest port number, so the link cannot open.
  d.port = "70000";
  auto bad = ConstructOkt(common::Context::Background(), outbox, d);
  ASSERT_FALSE(bad);
  // A result of 0 from rfind with start 0 means that the message begins with this text.
  EXPECT_EQ(bad.error().Message().rfind("okt: device port ", 0), 0u) << bad.error().Message();
}

TEST(Okt, TelemetryAndReceiveStreamReachTheUserSide) {
  OktRig rig;
  // Receive datagrams on the stream socket are acknowledged to the radio.
  const Bytes payload(1200, 0);
  for (uint16_t count = 1; count <= 3; ++count) {
    rig.radio->SendStream(tools::radiosim::EncodeStream(0xFF03, 0xFFFE, count, 1, 0, payload),
                          rig.StreamPort());
  }
  ASSERT_TRUE(rig.radio->AwaitStreamReplies(1));
  EXPECT_EQ(tools::radiosim::Get16(rig.radio->StreamReplies()[0], 2), 0xFFFE);
  tools::radiosim::SensorReadings r;
  r.upit = 138;
  // 31.5 is exact in a float, so its text can be searched for in the event.
  r.temperatureD = 31.5f;
  rig.radio->SendStream(tools::radiosim::OktSensorsFrame(0xFF03, 1, 0, r), rig.StreamPort());
  const std::string event = rig.conn.Await("sensors");
  EXPECT_NE(event.find("31.5"), std::string::npos) << event;
  // Receiver 0 takes the radio's datagrams and makes audio of them.
  auto rx0 = rig.made.streams->Receiver(0);
  rx0->Start(rig.ctx);
  // The count goes on from the three datagrams above, without a gap.
  for (uint16_t count = 4; count < 68; ++count) {
    rig.radio->SendStream(tools::radiosim::EncodeStream(0xFF03, 0xFFFE, count, 1, 0, payload),
                          rig.StreamPort());
  }
  auto [wait, cancel] = common::WithTimeout(rig.ctx, std::chrono::seconds(10));
  EXPECT_TRUE(rx0->Rx()->AudioChannel().Recv(wait).has_value());
  cancel();
  rx0->Stop();
  // Two receivers exist from the start, but only the first is enabled, as no test step asked for a
  // second.
  EXPECT_EQ(rig.made.streams->Receivers(), 2);
  EXPECT_TRUE(rig.made.streams->Enabled(0));
  EXPECT_FALSE(rig.made.streams->Enabled(1));
}

}  // namespace
}  // namespace vesk::device::drivers::okt
