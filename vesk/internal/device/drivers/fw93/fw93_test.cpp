/*
 * Runs the three Fw93 models against a simulated radio and compares the frames that radio logs, in
 * order and in content, with what each driver call should send. A test opens a radio from a
 * config, builds a driver through the real constructor, notes a position in the radio's log, makes
 * its call and reads the log from there. Frames arrive asynchronously, so most checks first wait
 * until a command's total count is reached. Where nothing may be sent, a later command that does
 * go out serves as the marker. Two table tests need no radio.
 */
#include "vesk/internal/device/drivers/fw93/fw93.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "vesk/internal/device/drivers/session/test_rig.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::drivers::fw93 {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::Bytes;
using tools::radiosim::Frame;
using tools::radiosim::Fw93Radio;
using tools::radiosim::Fw93RadioConfig;
using tools::radiosim::PageMode;

// Writes the low byte first: 19'000'000 is 0x0121EAC0 and becomes C0 EA 21 01 followed by four
// zero bytes.
Bytes U64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Bytes U32(uint32_t v) {
  Bytes b;
  tools::radiosim::Put32(b, v);
  return b;
}

// Holds order and address only; payloads are compared separately, so one step list serves runs
// with different settings.
struct Step {
  uint16_t cmd;
  uint32_t address;
};

// Open must come before Make, because the constructor already talks to the radio. The log
// positions and counts used below belong to the radio opened last.
class Fw93Test : public session::testing::SessionRadioTest {
 protected:
  std::vector<Frame> Commands() { return radio_->Commands(); }
  // The position is clamped to the log's length, so a position past the end gives an empty list
  // instead of an invalid iterator.
  std::vector<Frame> Since(size_t from) {
    auto all = Commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // The commands after from once the radio has seen cmd n times in all.
  std::vector<Frame> After(size_t from, uint16_t cmd, size_t n = 1) {
    // The count runs over the radio's whole log and not from the position, so a test that waits
    // for a second start's command 25 must pass 2; with 1 the wait would end at once on the first
    // start's frame. A timeout only records a failure, and the caller still gets what has arrived
    // so far.
    EXPECT_TRUE(radio_->Session().AwaitCount(cmd, n)) << "command " << cmd;
    return Since(from);
  }
  // Keeps the order of arrival. Callers that index the result with [0] rely on an earlier wait or
  // step check having shown the command is there.
  static std::vector<Frame> Only(const std::vector<Frame>& frames, uint16_t cmd) {
    std::vector<Frame> out;
    for (const Frame& f : frames) {
      if (f.cmd == cmd) out.push_back(f);
    }
    return out;
  }
  static void ExpectSteps(const std::vector<Frame>& got, const std::vector<Step>& want) {
    std::vector<std::pair<uint16_t, uint32_t>> g, w;
    for (const Frame& f : got) {
      if (f.cmd != 29) g.emplace_back(f.cmd, f.address);  // session opens are checked apart
    }
    for (const Step& s : want) w.emplace_back(s.cmd, s.address);
    EXPECT_EQ(g, w);
  }

  template <typename C>
  auto Make(C construct) {
    // ASSERT_TRUE returns void and cannot be used in a function that returns a value, so a failed
    // construction is only recorded here. Callers have to check the result before they use the
    // driver.
    auto made = construct(ctx_, *out_, device_);
    EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    return made;
  }
};

// The order every model shares. Commands 10 and 1 come before the settings, which go out only once
// the start is accepted. Command 7 goes once per band, address 0 for HF and 1 for VHF. The closing
// 49 appears only when CW settings were stored, so tests without them drop the last entry, and a
// model's own steps are appended after it.
const std::vector<Step> kReplay = {{10, 0}, {1, 0},  {5, 0},  {9, 0}, {15, 0}, {6, 0},
                                   {13, 0}, {12, 0}, {7, 0},  {7, 1}, {8, 0},  {17, 0},
                                   {23, 0}, {18, 0}, {19, 0}, {49, 0}};

TEST_F(Fw93Test, ZarnOpensStartsReplaysStopsAndCloses) {
  Open({});
  auto made = Make(ConstructZarnFw93);
  ASSERT_TRUE(made);
  ZarnFw93& zarn = *made->driver;
  // The passport comes first, since a foreign product or old firmware ends the construction there;
  // then the calibration page and the device record.
  ExpectSteps(Commands(), {{26, 1}, {32, 0}, {26, 0}});
  EXPECT_TRUE(radio_->Session().SecureActive());

  // Stored only until the start.
  zarn.SetCwParams(fields::SdrContinuosWave{});
  zarn.SetState(true, 60, 40);
  zarn.SetTxPower(300);
  size_t from = Commands().size();
  // Three reads plus the session open, command 29, which ExpectSteps leaves out but the log's size
  // includes. The three setters above add nothing.
  EXPECT_EQ(from, 4u) << "nothing sent while stopped";
  zarn.Start();
  EXPECT_TRUE(zarn.IsStarted());
  // The thermostat is the last step of this replay, so once its command 25 has arrived the frames
  // sent before it should be in the log too.
  auto replay = After(from, 25);
  auto steps = kReplay;
  steps.push_back({25, 0});
  ExpectSteps(replay, steps);
  ASSERT_FALSE(replay.empty());
  EXPECT_EQ(replay.front().cmd, 29) << "every start opens the session again";

  const uint16_t rx = static_cast<uint16_t>(radio_->RxPort());
  const uint16_t tx = static_cast<uint16_t>(radio_->TxPort());
  ASSERT_NE(rx, 0);
  ASSERT_NE(tx, 0);
  // The receive port, the transmit port and the receive port again, low byte first: port 0x1F90
  // would read 90 1F. The ports differ from run to run, so the expected bytes are built from the
  // radio's own.
  const Bytes start = {static_cast<uint8_t>(rx),
                       static_cast<uint8_t>(rx >> 8),
                       static_cast<uint8_t>(tx),
                       static_cast<uint8_t>(tx >> 8),
                       static_cast<uint8_t>(rx),
                       static_cast<uint8_t>(rx >> 8),
                       1,
                       0,
                       0,
                       1};
  EXPECT_EQ(Only(replay, 1)[0].payload, start);
  // Frequencies travel in tenths of a hertz, so this is the default of 1'900'000 Hz.
  EXPECT_EQ(Only(replay, 5)[0].payload, U64(19'000'000));
  EXPECT_EQ(Only(replay, 15)[0].payload, U64(19'000'000));
  // Index 2 is the 0 dB step, the default when no preamp was chosen.
  EXPECT_EQ(Only(replay, 6)[0].payload, Bytes{2});
  EXPECT_EQ(Only(replay, 13)[0].payload, Bytes{1});
  EXPECT_EQ(Only(replay, 17)[0].payload, Bytes{255}) << "drive 300 goes out as 255";
  EXPECT_EQ(Only(replay, 18)[0].payload, Bytes{1});
  EXPECT_EQ(Only(replay, 19)[0].payload, Bytes{67});
  // The fan-on limit of 60 lies above the end of 40, so it is pulled down to one below it: 39 and
  // 40.
  EXPECT_EQ(Only(replay, 25)[0].payload, (Bytes{1, 39, 40}));
  EXPECT_EQ(Only(replay, 49)[0].payload.size(), 20u);
  // The limit of 255 applies to the frame only; the stored value stays as the user gave it.
  EXPECT_EQ(zarn.TxPower(), 300u);

  from = Commands().size();
  zarn.Stop();
  EXPECT_FALSE(zarn.IsStarted());
  // The start was the first command 1, so the stop is the second. It has the start's length of ten
  // bytes, all zero.
  auto stop = After(from, 1, 2);
  ExpectSteps(stop, {{1, 0}});
  EXPECT_EQ(stop[0].payload, Bytes(10, 0));

  from = Commands().size();
  zarn.Start();
  auto again = After(from, 25, 2);
  ExpectSteps(again, steps);
  EXPECT_EQ(again.front().cmd, 29);

  from = Commands().size();
  zarn.Close();
  // Read without waiting, so both frames must have reached the radio by the time Close returns.
  // The stream stop has to precede the 29 with 0 that gives the session back. The transmitter was
  // not keyed, so no unkeying steps come before them.
  auto closing = Since(from);
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(closing[0].cmd, 1);
  EXPECT_EQ(closing[0].payload, Bytes(10, 0));
  EXPECT_EQ(closing[1].cmd, 29);
  EXPECT_EQ(closing[1].payload, Bytes{0});
  EXPECT_FALSE(radio_->Session().SessionOpen());
  zarn.Close();  // once only
}

TEST_F(Fw93Test, EachModelEndsItsReplayItsOwnWay) {
  struct Case {
    const char* name;
    uint16_t product;
    uint16_t last;  // the command the replay ends with
    std::vector<Step> tail;
  };
  // Brek adds nothing to the shared replay and ends with 49, which is why the CW settings are
  // stored below; Vek1 adds its PTT outputs. Neither 49 nor 61 is sent while opening, so waiting
  // for the first one is enough.
  const Case cases[] = {{"brek", 0xFF32, 49, {}}, {"vek1", 0xFF22, 61, {{61, 0}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fw93RadioConfig rc;
    rc.product = c.product;
    Open(rc);
    std::shared_ptr<Fw93> driver;
    std::vector<Step> open = {{26, 1}, {32, 0}, {26, 0}};
    if (c.product == 0xFF32) {
      auto m = Make(ConstructBrekFw93);
      ASSERT_TRUE(m);
      ASSERT_NE(m->sensors, nullptr);
      ASSERT_NE(m->buttons, nullptr);
      driver = m->driver;
      // The model's own end of opening: Brek asks for its tuner with 41, Vek1 with 58.
      open.push_back({41, 0});
    } else {
      auto m = Make(ConstructVek1Fw93);
      ASSERT_TRUE(m);
      driver = m->driver;
      open.push_back({58, 0});
    }
    ExpectSteps(Commands(), open);
    const size_t from = Commands().size();
    driver->SetCwParams(fields::SdrContinuosWave{});
    driver->Start();
    auto steps = kReplay;
    steps.insert(steps.end(), c.tail.begin(), c.tail.end());
    ExpectSteps(After(from, c.last), steps);
    driver->Close();
    radio_->Stop();
  }
}

TEST_F(Fw93Test, ConstructorErrorsNameTheCause) {
  struct Case {
    const char* name;
    Fw93RadioConfig config;
    std::string want;
  };
  // The radio keeps its own product number in the config and only the passport names another
  // model, so the session opens and the product check is what fails.
  Fw93RadioConfig foreign;
  foreign.passportProduct = 0xFF32;
  Fw93RadioConfig old;
  old.firmware = 96;
  Fw93RadioConfig shortOne;
  // One byte short of the 44 the driver wants.
  shortOne.passportSize = 43;
  Fw93RadioConfig silent;
  silent.silentPassport = true;
  const Case cases[] = {
      {"foreign product", foreign, "zarn fw93: device reports product 0xff32, want 0xff01"},
      {"firmware 96", old, "zarn fw93: firmware 96 is older than 97, update the device firmware"},
      {"short passport", shortOne, "zarn fw93: read passport: passport of 43 bytes, want 44"},
      {"no passport", silent, "zarn fw93: read passport: no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.config);
    auto made = ConstructZarnFw93(ctx_, *out_, device_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.want);
    // Each of these failures comes after the session was opened, so the constructor has to close
    // it again on its error path.
    EXPECT_FALSE(radio_->Session().SessionOpen()) << "the session is given back";
    radio_->Stop();
  }
  // The lowest firmware accepted; 96 above is refused.
  Fw93RadioConfig ok;
  ok.firmware = 97;
  Open(ok);
  EXPECT_TRUE(Make(ConstructZarnFw93));
}

TEST_F(Fw93Test, SilentRadioFailsTheSession) {
  Fw93RadioConfig c;
  Open(c);
  // Silenced before the constructor runs, so opening the session already fails and the passport is
  // never read. Only the start of the message is compared.
  radio_->Session().SetSilent(true);
  auto made = ConstructBrekFw93(ctx_, *out_, device_);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Message().starts_with("brek fw93: session: ")) << made.error().Message();
}

// A radio that restarts loses the session's keys and pings plainly: the session is lost at the
// sender's stall and the driver reports the fatal device error that ends the run.
TEST_F(Fw93Test, ARadioThatRestartsIsAFatalDeviceError) {
  Fw93RadioConfig c;
  // Frequent pings let the three answers awaited below arrive quickly.
  c.pingEvery = std::chrono::milliseconds(100);
  Open(c);
  auto made = Make(ConstructZarnFw93);
  ASSERT_TRUE(made);
  const auto& fault = made->driver->Fault();
  ASSERT_TRUE(radio_->Session().AwaitCount(30, 3)) << "sealed pings are answered";
  // Checked before the restart, so that the fault seen afterwards can only come from it.
  EXPECT_FALSE(fault->Done().Done());
  radio_->Session().Restart();
  ASSERT_TRUE(fault->Done().WaitFor(std::chrono::seconds(15)));
  ASSERT_TRUE(fault->Err().has_value());
  EXPECT_TRUE(common::Is(*fault->Err(), communication::ErrDeviceLost));
  EXPECT_TRUE(fault->Err()->Message().starts_with("ZarnFw93: session sender: device stopped"))
      << fault->Err()->Message();
  made->driver->Close();
}

// A user who floods start commands while the radio streams: a few dozen lines, not one each.
TEST_F(Fw93Test, AStartFloodLeavesAFewLines) {
  Open(Fw93RadioConfig{});
  auto made = Make(ConstructZarnFw93);
  ASSERT_TRUE(made);
  made->driver->Start();
  ASSERT_TRUE(made->driver->IsStarted());
  // This clock moves only when told to, so all 20000 calls fall at one instant and the number of
  // lines written does not depend on the machine's speed. The capture begins after the first
  // Start, which is therefore not counted.
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  for (int i = 0; i < 20000; ++i) made->driver->Start();
  clock.Advance(std::chrono::seconds(10));
  const auto site = cap.AtSiteOf("ZarnFw93:Start:already started");
  EXPECT_EQ(site.written, 36u);
  // No call may vanish from the account: 36 written leaves 19964 counted as left out.
  EXPECT_EQ(site.written + site.leftOut, 20000u);
  made->driver->Close();
}

TEST_F(Fw93Test, CalibrationPageRules) {
  struct Case {
    PageMode page;
    double hf0dB, vhf0dB;
  };
  // Valid page: Preamp[i] = 1.5 + i, so HF[2] = 3.5 and VHFLNA[2] = 7.5 + 11.5.
  const Case cases[] = {{PageMode::Valid, 3.5, 19},
                        {PageMode::ZeroPreamp5, 15, -25},
                        {PageMode::BadCrc, 15, -25},
                        {PageMode::Blank, 15, -25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.page));
    Fw93RadioConfig rc;
    rc.page = c.page;
    Open(rc);
    auto made = Make(ConstructZarnFw93);
    ASSERT_TRUE(made);
    // The driver still has its defaults here, 1.9 MHz and the 0 dB step, so this reads HF[2]:
    // Preamp[2] of a valid page, else the default 15.
    EXPECT_EQ(made->driver->CurrentPreampCoeff(), c.hf0dB);
    made->driver->SetFrequency(0, 80'000'000);  // exactly 80 MHz: the VHF table
    EXPECT_EQ(made->driver->CurrentPreampCoeff(), c.vhf0dB);
    made->driver->Close();
    radio_->Stop();
  }
}

// A sealed page whose corrections are no numbers, or no front end's, is refused as a corrupt one:
// the defaults stand. A value the driver does not use does not matter.
TEST_F(Fw93Test, CalibrationValuesThatAreNoCorrectionGiveTheDefaults) {
  using tools::radiosim::Reply;
  // Index 11 is refused although a 0 there would be accepted, since the number check covers
  // Preamp[0..11] and the zero check only [0..10]. Index 12 lies outside both, so its NaN leaves
  // the page in use and HF[2] stays 3.5. The value 100.5 shows that a finite number can be out of
  // range as well.
  struct Case {
    size_t index;
    double value;
    double hf0dB;  // at the default preamp step
  };
  const Case cases[] = {{0, std::nan(""), 15},
                        {2, std::numeric_limits<double>::infinity(), 15},
                        {11, -std::numeric_limits<double>::infinity(), 15},
                        {7, 100.5, 15},
                        {4, -1e300, 15},
                        {12, std::nan(""), 3.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(common::Sprintf("Preamp[%d] = %v", c.index, c.value));
    logs::Capture cap;
    Open({});
    Reply page;
    page.payload = tools::radiosim::WithPreamp(tools::radiosim::CalibrationPage(PageMode::Valid),
                                               c.index, c.value);
    // Must be scripted before Make, because the constructor asks for the page.
    radio_->Session().Script(32, {page});
    auto made = Make(ConstructZarnFw93);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->driver->CurrentPreampCoeff(), c.hf0dB);
    made->driver->SetFrequency(0, 80'000'000);
    EXPECT_TRUE(std::isfinite(made->driver->CurrentPreampCoeff()));
    // A refused page is reported exactly once; the accepted one with the odd value at index 12 is
    // not reported.
    EXPECT_EQ(cap.Count("is no gain correction"), c.hf0dB == 15 ? 1u : 0u);
    made->driver->Close();
    radio_->Stop();
  }
}

TEST_F(Fw93Test, BadCalibrationAnswersTakeTheNoAnswerPath) {
  using tools::radiosim::Reply;
  const Bytes page = tools::radiosim::CalibrationPage(PageMode::Valid);
  Reply late;  // after the three 500 ms attempts
  late.payload = page;
  late.delay = 1800ms;
  Reply elsewhere;
  elsewhere.payload = page;
  elsewhere.wrongAddress = true;
  Reply lost;
  lost.lose = true;
  Reply cut;
  // The first 100 bytes of a valid page, so only the length is wrong.
  cut.payload = Bytes(page.begin(), page.begin() + 100);
  Reply refused;
  refused.payload = page;
  refused.status = -1;
  const std::pair<const char*, Reply> cases[] = {{"late", late},
                                                 {"wrong address", elsewhere},
                                                 {"lost", lost},
                                                 {"short", cut},
                                                 {"refused", refused}};
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    Open({});
    radio_->Session().Script(32, {reply});
    auto made = Make(ConstructZarnFw93);
    // A missing page does not fail the construction; the driver opens with the default
    // coefficients.
    ASSERT_TRUE(made);
    EXPECT_EQ(made->driver->CurrentPreampCoeff(), 15) << "the default 0 dB coefficient";
    // The late page does not stand in for the device record asked next.
    EXPECT_NE(made->driver->DeviceInfo().find(R"("device":65281)"), std::string::npos);
    made->driver->Close();
    radio_->Stop();
  }
}

TEST_F(Fw93Test, BadFramesFromTheRadioAreDropped) {
  Open({});
  auto made = Make(ConstructZarnFw93);
  ASSERT_TRUE(made);
  made->driver->Start();
  auto& session = radio_->Session();
  session.SendRaw(Bytes{1, 2, 3});
  session.SendRaw(Bytes(3000, 0xEE));
  // Sealed with the session's own keys, so it gets past the secure channel and only the product
  // number marks it as foreign.
  session.SendRaw(session.SealFrame(Frame{0xFF32, 24, 0, 0, Bytes(28, 1)}));  // foreign product
  session.SendEvent(11, Bytes(9, 1));                                         // long input
  // The start's replay may already have sent command 5, so the wait below asks for one more than
  // this count.
  const size_t had = session.Count(5);
  made->driver->SetFrequency(0, 7'100'000);
  ASSERT_TRUE(session.AwaitCount(5, had + 1)) << "the driver still works";
  tools::radiosim::SensorReadings r;
  r.swr = 1.5f;
  radio_->SendSensors(r);
  ASSERT_TRUE(AwaitTexts([](const std::vector<std::string>& t) {
    return !t.empty() && t.back().find(R"("HFSwr":1.5)") != std::string::npos;
  }));
  // The good frame was sent last, so by the time its text arrives the bad ones should have been
  // dealt with; a second text would mean one of them was passed on.
  EXPECT_EQ(Texts().size(), 1u) << "only the good telemetry frame reached the user: "
                                << Texts().front();
}

TEST(Fw93Tables, PreampCoeffsUseTheFirstElevenEntries) {
  fields::CalibrationCoeff page;
  for (size_t i = 0; i < page.Preamp.size(); ++i) page.Preamp[i] = 1 + static_cast<double>(i);
  // A 0 here does not reject the page and enters the sum as it is, giving 8 + 0 for VHFLNA[3].
  // Each VHFLNA[i] is Preamp[4 + i] + Preamp[8 + i].
  page.Preamp[11] = 0;  // not among the first eleven
  PreampCoeffs c = preampCoeffsFw93(true, page);
  EXPECT_EQ(c.HF, (std::array<double, 4>{1, 2, 3, 4}));
  EXPECT_EQ(c.VHFLNA, (std::array<double, 4>{5 + 9, 6 + 10, 7 + 11, 8 + 0}));
  // One 0 among the first eleven discards the whole page: HF falls back to the defaults although
  // its own four entries are still good.
  page.Preamp[10] = 0;
  EXPECT_EQ(preampCoeffsFw93(true, page).HF, (std::array<double, 4>{30, 20, 15, 1}));
  EXPECT_EQ(preampCoeffsFw93(false, fields::CalibrationCoeff{}).VHFLNA,
            (std::array<double, 4>{-21, -21, -25, -25}));
}

// 0x0DFF has every bit of 0x0FFF except 0x200, so it shows that no neighbouring bit sets the flag,
// and 0xFFFF that no other bit passes through.
TEST(Fw93Tables, InputsMapToTheTunerReadyFlag) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x0200, 0x0800}, {0x0DFF, 0}, {0xFFFF, 0x0800}, {0, 0}};
  for (const auto& [in, out] : cases) EXPECT_EQ(buttonsFromInputsFw93(in), out) << in;
}

// The driver started against the radio, and what it sent after each call.
class Started : public Fw93Test {
 protected:
  template <typename C>
  auto StartModel(uint16_t product, C construct) {
    Fw93RadioConfig rc;
    rc.product = product;
    Open(rc);
    auto made = Make(construct);
    // The wait that follows matters for every later step check: a replay frame still on its way
    // would otherwise be taken for the result of the test's first call.
    made->driver->Start();
    // The replay's last frame: Vek1 ends with its PTT outputs.
    EXPECT_TRUE(radio_->Session().AwaitCount(product == 0xFF22 ? 61 : 19, 1));
    return made;
  }
  // What the radio got for the call, once it got cmd.
  template <typename F>
  std::vector<Frame> Sent(F call, uint16_t cmd, size_t more = 1) {
    // Position and count are both taken before the call. The replay has already sent most commands
    // once, so a fixed count would be met before the call had any effect.
    const size_t from = Commands().size();
    const size_t had = Only(Commands(), cmd).size();
    call();
    return After(from, cmd, had + more);
  }
};

TEST_F(Started, SettersStoreAndSend) {
  auto made = StartModel(0xFF01, ConstructZarnFw93);
  ZarnFw93& d = *made->driver;

  d.SetPreamp(5);  // refused: the 0 dB step stays
  d.SetPreamp(-10);
  // SetPreamp only stores the step; it goes to the radio when the coefficient is next asked for.
  // Index 1 is -10 dB, counting from 0 for -20 dB.
  auto preamp = Sent([&] { d.CurrentPreampCoeff(); }, 13);
  ExpectSteps(preamp, {{6, 0}, {13, 0}});
  EXPECT_EQ(preamp[0].payload, Bytes{1});
  // Sent once: the next call finds the step already there (the stop below comes first).
  auto stop = Sent(
      [&] {
        // SetCwExt sends at once, so its 52 marks the end of the wait. A repeated preamp step
        // would show up before it.
        d.CurrentPreampCoeff();
        d.SetCwExt(fields::CwExt{});
      },
      52);
  ExpectSteps(stop, {{52, 0}});

  const std::pair<uint16_t, uint16_t> therm[][2] = {};
  (void)therm;
  struct T {
    uint16_t from, to;
    Bytes want;
  };
  // With 10 and 0 there is no room below the end, so both go out as 0. With 300 and 400 both are
  // limited to 255 and the lower one then drops to 254.
  for (const T& t : {T{60, 40, {1, 39, 40}}, T{10, 0, {1, 0, 0}}, T{300, 400, {1, 254, 255}}}) {
    auto sent = Sent([&] { d.SetState(true, t.from, t.to); }, 25);
    EXPECT_EQ(sent.back().payload, t.want);
  }
  EXPECT_EQ(Sent([&] { d.SetTxPower(300); }, 17).back().payload, Bytes{255});
  EXPECT_EQ(d.TxPower(), 300u);

  // NaN and negative frequencies go out as 0.
  EXPECT_EQ(Sent([&] { d.SetFrequency(0, std::nan("")); }, 5).back().payload, U64(0));
  EXPECT_EQ(Sent([&] { d.SetTxFrequency(-5); }, 15).back().payload, U64(0));

  // Receiver 2 with one receiver active is stored only; receiver 3 does not exist.
  d.SetFrequency(3, 7e6);
  // The frequency is kept for when the receiver becomes active, so it reads back although the
  // radio was not told.
  d.SetFrequency(2, 7e6);
  EXPECT_EQ(d.Frequency(2), 7e6);
  EXPECT_EQ(d.Frequency(3), 1'900'000) << "slot 3 untouched";

  fields::CwSigns zeros;
  zeros.Length = 8;
  d.AddSigns(zeros);  // all words below 16: nothing
  fields::CwExt key;
  key.Pressed = 1;
  key.Ms = 70'000;
  // The duration saturates: 70'000 becomes 65'535, FF FF, where cutting it to 16 bits would have
  // given 4'464.
  auto ext = Sent([&] { d.SetCwExt(key); }, 52);
  ExpectSteps(ext, {{52, 0}});
  EXPECT_EQ(ext.back().payload, (Bytes{1, 0, 0xFF, 0xFF}));

  d.SetSampleRate(768000.5);
  d.SetSampleRate(768000);
  EXPECT_EQ(d.CurrentSampleRate(), 768000);
}

TEST_F(Started, ExtRefRestartsTheStreams) {
  auto made = StartModel(0xFF01, ConstructZarnFw93);
  ZarnFw93& d = *made->driver;
  size_t from = Commands().size();
  d.SetExtRef(false);  // the stored value
  // Without CW settings the replay ends with 19, so that is the command to wait for.
  auto restart = Sent([&] { d.SetExtRef(true); }, 19);
  std::vector<Step> steps = {{1, 0}};
  // Changing the reference takes a full stop and start: the stop's command 1 goes first, then 10
  // with the new value, then the start and every setting again.
  steps.insert(steps.end(), kReplay.begin(), kReplay.end() - 1);  // no keyer settings
  ExpectSteps(restart, steps);
  EXPECT_EQ(Only(restart, 10)[0].payload, Bytes{1});
  EXPECT_GE(restart.size(), from > 0 ? 1u : 0u);
}

TEST_F(Started, RefusedStartReplaysNothing) {
  Fw93RadioConfig rc;
  rc.refuseStart = true;
  Open(rc);
  auto made = Make(ConstructZarnFw93);
  ASSERT_TRUE(made);
  const size_t from = Commands().size();
  made->driver->Start();
  EXPECT_FALSE(made->driver->IsStarted());
  // The start command is refused, so the driver stays stopped and no setting follows it.
  ExpectSteps(Since(from), {{10, 0}, {1, 0}});
}

TEST_F(Started, StopAndCloseUnkeyFirstAlsoAfterTheRunEnded) {
  auto made = StartModel(0xFF01, ConstructZarnFw93);
  ZarnFw93& d = *made->driver;
  // Without keying first, Close would send just the stop, as in the first test.
  d.SetTxEnable(true);
  ASSERT_TRUE(radio_->Session().AwaitCount(16, 1));
  const size_t from = Commands().size();
  cancel_();  // the run's context ends first, as on a signal
  d.Close();
  auto closing = Since(from);
  // Drive goes first, then the transmitter is switched off, and only then do the streams stop.
  // These frames must still get out although the context the driver was built with is already
  // cancelled.
  ExpectSteps(closing, {{17, 0}, {16, 0}, {1, 0}});
  EXPECT_EQ(Only(closing, 16)[0].payload, Bytes{0});
  EXPECT_EQ(Only(closing, 1)[0].payload, Bytes(10, 0));
  EXPECT_FALSE(radio_->Session().SessionOpen());
}

TEST_F(Started, AntennaNamesPerModel) {
  struct Case {
    uint16_t product;
    const char* band;
    const char* name;
    std::optional<Bytes> hf, vhf;  // none: refused
  };
  // A name's number is its place in the band's list, and ADC or DAC takes the next one: with HF2
  // and HF3 the converter is 2, with Vek1's four HF ports it is 4. Spaces and letter case do not
  // matter. An unknown name changes nothing.
  const Case cases[] = {
      {0xFF01, " hf ", "adc", Bytes{2, 0}, Bytes{0, 0}},
      {0xFF01, "HF", "HF3", Bytes{1, 0}, Bytes{0, 0}},
      {0xFF01, "VHF", "dac", Bytes{0, 0}, Bytes{1, 0}},
      {0xFF01, "HF", "HF1", std::nullopt, std::nullopt},
      {0xFF22, "HF", "HF4", Bytes{3, 0}, Bytes{0, 0}},
      {0xFF22, "hf", "ADC", Bytes{4, 0}, Bytes{0, 0}},
      {0xFF22, "VHF", "VHF2", Bytes{0, 0}, Bytes{1, 0}},
      {0xFF22, "HF", "HF5", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.band) + "/" + c.name);
    std::shared_ptr<Fw93> d;
    if (c.product == 0xFF01) {
      d = StartModel(c.product, ConstructZarnFw93)->driver;
    } else {
      d = StartModel(c.product, ConstructVek1Fw93)->driver;
    }
    const size_t from = Commands().size();
    d->SetAntennaSwitchRx(c.band, c.name);
    d->SetCwExt(fields::CwExt{});  // a marker after whatever the antenna sent
    auto sent = After(from, 52);
    auto antennas = Only(sent, 7);
    if (!c.hf) {
      EXPECT_TRUE(antennas.empty());
    } else {
      // Both bands are sent on every change, HF before VHF; the band not named stays at 0 here.
      ASSERT_EQ(antennas.size(), 2u);
      EXPECT_EQ(antennas[0].payload, *c.hf);
      EXPECT_EQ(antennas[1].payload, *c.vhf);
    }
    d->Close();
    radio_->Stop();
  }
}

TEST_F(Started, Vek1PttOutputsAndTuner) {
  auto made = StartModel(0xFF22, ConstructVek1Fw93);
  Vek1Fw93& d = *made->driver;
  // Bit 0 is the key and bits 1 to 4 go to the outputs in reverse order: 0x02 has only bit 1 set
  // and gives 0x08. The value 0x1F sets all four and would look the same in either order, so the
  // second case is the one that tells.
  const std::pair<uint8_t, std::pair<uint8_t, uint32_t>> cases[] = {{0x1F, {1, 0x0F}},
                                                                    {0x02, {0, 0x08}}};
  for (const auto& [keys, want] : cases) {
    auto sent = Sent([&] { d.SetPAKey(keys); }, 61);
    ExpectSteps(sent, {{23, 0}, {61, 0}});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, Bytes{want.first});
    EXPECT_EQ(sent[1].payload, U32(want.second));
  }
  EXPECT_EQ(d.TunerInfo(),
            R"({"id":0,"boot":0,"version":0,"revision":0,"serial":1193046,"date":0})");
  fields::AtuParam p;
  p.L = 300;
  p.C = 7;
  p.Direct = 1;
  // L is limited to one byte, so 300 becomes 255. While receiving, the third byte, RxBypass, is 0
  // and the fourth, TxBypass, is 1; keying swaps them below.
  auto params = Sent([&] { d.SetParams(p); }, 56);
  EXPECT_EQ(params.back().payload, (Bytes{255, 7, 0, 1, 1, 0, 0, 0}));
  auto keyed = Sent([&] { d.SetTxEnable(true); }, 16);
  // The tuner mode has to precede the keying, and the transmitter is enabled last, once drive and
  // frequency are set.
  ExpectSteps(keyed, {{57, 0}, {17, 0}, {15, 0}, {16, 0}});
  EXPECT_EQ(keyed[0].payload, U32(1));
  params = Sent([&] { d.SetParams(p); }, 56);
  EXPECT_EQ(params.back().payload, (Bytes{255, 7, 1, 0, 1, 0, 0, 0})) << "RxBypass while keyed";
  radio_->SetTunerSetting(9, 8, 1);
  // The text comes from the radio's present setting, not from the 255 and 7 sent last.
  EXPECT_EQ(d.TunerParams(),
            R"({"L":9,"C":8,"RxBypass":0,"TxBypass":1,"Direct":1,"Tx":0,"Reserver":0})");
  d.EnableTune(false);
  d.StartTune();  // not enabled: nothing
  // Stopping is not tied to the tuning permission, so it goes out although tuning is disabled.
  auto stop = Sent([&] { d.StopTune(); }, 48);
  ExpectSteps(stop, {{48, 0}});
}

TEST_F(Started, BrekTunerAnswersAndSwrCorrection) {
  auto made = StartModel(0xFF32, ConstructBrekFw93);
  BrekFw93& d = *made->driver;
  EXPECT_EQ(d.TunerInfo(),
            R"({"id":1,"boot":2,"version":3,"revision":4,"serial":11259375,"date":8228})");
  radio_->SetTunerSetting(12, 40, 1);
  EXPECT_EQ(d.TunerParams(), R"({"l":12,"c":40,"direct":1})");
  // Taking the permission away also clears the radio's tuner parameters with six zero bytes.
  auto off = Sent([&] { d.EnableTune(false); }, 46);
  EXPECT_EQ(off.back().payload, Bytes(6, 0));
  d.StartTune();  // not enabled
  d.EnableTune(true);
  // After the refused call above, this one goes out because tuning is allowed again.
  auto tune = Sent([&] { d.StartTune(); }, 48);
  EXPECT_EQ(tune.back().payload, Bytes{1});

  // Power[i] = 0.05 (i + 1): Power[13] at 6 and 7 MHz, Power[18] at 100 MHz.
  struct Case {
    double hz;
    float swr, want;
  };
  // The table entry for the band is added to the reading: Power[13] is 0.05 * 14 = 0.7, so 2
  // becomes 2.7. The result is then held within 1 to 11, which the last two cases reach from below
  // and above.
  for (const Case& c : {Case{7e6, 2, 2 + 0.7f}, Case{6e6, 2, 2 + 0.7f}, Case{100e6, 2, 2 + 0.95f},
                        Case{1e6, 0.2f, 1}, Case{1e6, 15, 11}}) {
    SCOPED_TRACE(c.hz);
    // The setter takes tenths of a hertz, hence the factor of ten: 7 MHz goes in as 7e7.
    d.SetTxFrequency(10 * c.hz);
    EXPECT_FLOAT_EQ(d.adjustSwr(c.swr), c.want);
  }

  // The telemetry reaches the user with the corrected SWR.
  d.SetTxFrequency(10 * 7e6);
  tools::radiosim::SensorReadings r;
  r.swr = 1.5f;
  radio_->SendSensors(r);
  ASSERT_TRUE(AwaitTexts([](const std::vector<std::string>& t) { return !t.empty(); }));
  const std::string text = Texts().back();
  EXPECT_NE(text.find("sensors"), std::string::npos) << text;
  // 1.5 plus the 0.7 for 7 MHz.
  EXPECT_NE(text.find(R"("HFSwr":2.2)"), std::string::npos) << text;
}

TEST_F(Started, BrekWithoutTunerAnswersNothing) {
  // Two ways of having no tuner: the radio does not answer the question, or it answers with
  // version 255. In both the driver still opens and only TunerInfo comes back empty.
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent);
    Fw93RadioConfig rc;
    rc.product = 0xFF32;
    rc.tuner = !silent;
    rc.tunerVersion = 255;  // a record that says: no tuner
    Open(rc);
    auto made = Make(ConstructBrekFw93);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->driver->TunerInfo(), std::nullopt);
    made->driver->Close();
    radio_->Stop();
  }
}

TEST_F(Started, ReceiveDatagramsReachReceiverZero) {
  auto made = StartModel(0xFF01, ConstructZarnFw93);
  // Uses the stream graph the constructor returned beside the driver, so the whole path from the
  // radio's datagrams to receiver 0's audio is covered.
  EXPECT_TRUE(AudioFromReceiverZero(*made->streams)) << "no audio from receiver 0";
  EXPECT_TRUE(radio_->AwaitStreamReplies(1, 5s)) << "the receive packets are acknowledged";
}

}  // namespace
}  // namespace vesk::device::drivers::fw93
