#include "vesk/internal/core/build.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/ftdi/fake/fake_device.hpp"
#include "common/test_ports.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/plain_radio.hpp"
#include "tools/radiosim/probe_responder.hpp"
#include "tools/radiosim/session_radio.hpp"
#include "vesk/internal/core/null_connection.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"

namespace vesk::core {
namespace {

using tools::radiosim::Passport;

// A driver that plays every role and has a close, so each row shows which roles it keeps.
class StandIn final : public client::user::dataHandler::Driver,
                      public client::user::dataHandler::CWDriver,
                      public client::user::dataHandler::TunerDriver,
                      public client::user::dataHandler::Thermostat {
 public:
  // The overrides down to SetState only make the class concrete: they return fixed values and
  // record nothing.
  device::drivers::Capabilities Capabilities() const override { return {}; }
  double CurrentPreampCoeff() override { return 0; }
  double CurrentSampleRate() override { return 48000; }
  std::string DeviceInfo() override { return "{}"; }
  double Frequency(int) override { return 0; }
  bool IsStarted() override { return false; }
  std::vector<double> SampleRates() override { return {48000}; }
  void SetAntennaSwitchRx(const std::string&, const std::string&) override {}
  void SetAntennaSwitchTx(const std::string&, const std::string&) override {}
  void SetBandscope(bool, double, uint8_t) override {}
  void SetExtCtrl(uint8_t, uint8_t) override {}
  void SetExtRef(bool) override {}
  void SetFrequency(int, double) override {}
  void SetLowNoiseAmplifier(bool) override {}
  void SetLowPassFilterState(int) override {}
  void SetPAKey(uint8_t) override {}
  void SetPreamp(double) override {}
  common::Status SetReceivers(int) override { return {}; }
  void SetSampleRate(double) override {}
  void SetTxFrequency(double) override {}
  void SetTxPower(uint32_t) override {}
  void Start() override {}
  void Stop() override {}
  void AddSigns(const client::user::dataHandler::CwSigns&) override {}
  void SetCwExt(const client::user::dataHandler::CwExt&) override {}
  void SetCwParams(const client::user::dataHandler::SdrContinuosWave&) override {}
  void EnableTune(bool) override {}
  void SetParams(const client::user::dataHandler::AtuParam&) override {}
  void StartTune() override {}
  void StopTune() override {}
  std::optional<std::string> TunerInfo() override { return std::nullopt; }
  std::optional<std::string> TunerParams() override { return std::nullopt; }
  void SetState(bool, uint16_t, uint16_t) override {}

  // Not an override: AsBuilt finds Close on the concrete type with a requires expression. Renaming
  // it or making it private would leave the set's close empty, and the tests that count closes
  // would fail.
  void Close() { ++closes; }
  int closes = 0;
};

// Counts calls to Process and returns at once, so no loop runs and a test can read the count as
// soon as the build returns.
class StandInTuner final : public client::user::dataHandler::Tuner {
 public:
  client::user::dataHandler::AtuParam Param() override { return {}; }
  void Process(const common::Context&) override { ++processes; }
  void SetParam(const client::user::dataHandler::AtuParam&) override {}
  void Start() override {}
  void Stop() override {}
  std::optional<std::string> TunerInfo() override { return std::nullopt; }
  std::atomic<int> processes = 0;
};

// Stand-in constructors that record which model was built; fail makes the next one fail.
struct Models {
  // The returned functions capture this, so the Models object must outlive the Constructors and
  // any builder made from them.
  Constructors Make() {
    Constructors c;
    auto make = [this](std::string model) -> Constructor {
      return [this, model](const common::Context&, device::outbox::Outbox&,
                           const DeviceInfo&) -> common::Result<BuiltDriver> {
        // Recorded before the failure check, so built lists attempts as well as successes; an
        // empty list proves that no constructor was called.
        built.push_back(model);
        // fail is not cleared here: each later build fails the same way until the test assigns
        // another value.
        if (fail) return common::Fail(*fail);
        driver = std::make_shared<StandIn>();
        // Only the driver is filled in. The type with inputs takes the AsBuilt overload that
        // handles sensors and buttons and then calls the plain one, so both are exercised.
        device::drivers::ConstructedWithInputs<StandIn> made;
        made.driver = driver;
        return AsBuilt(std::move(made));
      };
    };
    c.pirelDDC30 = make("PirelDDC30");
    c.pirelZimi = make("PirelZimi");
    c.okt = make("Okt");
    c.zarnFw93 = make("ZarnFw93");
    c.brekFw93 = make("BrekFw93");
    c.vek1Fw93 = make("Vek1Fw93");
    c.diz2023 = make("DIZ2023");
    c.harl100 = [this](device::outbox::Outbox&, const BuiltDriver& b) {
      // Compares the same object seen through two types: the TunerDriver role handed to the maker
      // must belong to the driver built last.
      EXPECT_EQ(b.tunerDriver, driver) << "the tuner is made over this driver";
      tuner = std::make_shared<StandInTuner>();
      return tuner;
    };
    return c;
  }

  std::vector<std::string> built;
  std::optional<common::Error> fail;
  // Replaced on each successful build, so counts on an earlier driver must be read before the next
  // one is built.
  std::shared_ptr<StandIn> driver;
  std::shared_ptr<StandInTuner> tuner;
};

// Shares one radio and its request log among all builds of a test, so tests that count probes
// compare against the number seen before their build.
class Selection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(radio_.Start()); }

  common::Result<deviceSet> Build(const std::string& serial, const Constructors& c) {
    DeviceInfo d;
    d.serial = serial;
    d.ip = "127.0.0.1";
    // The gate's probe goes to the port the simulated radio got, so the radio must be started
    // before Build is called.
    d.port = std::to_string(radio_.Port());
    return buildDevice(common::Context::Background(), conn_, outbox_, tasks_, d, c);
  }
  // The products the radio was probed for, in order; it sees nothing else.
  std::vector<uint16_t> Probed() const {
    std::vector<uint16_t> out;
    for (const auto& r : radio_.Requests()) {
      // Any frame that is not a probe fails the test here, which is how a driver talking to the
      // radio too early would show up.
      EXPECT_TRUE(tools::radiosim::ProbeResponder::IsProbe(r.frame)) << r.frame.cmd;
      out.push_back(r.frame.product);
    }
    return out;
  }

  tools::radiosim::SessionRadio radio_{tools::radiosim::SessionRadioConfig{}};
  NullConnection conn_;
  device::outbox::Outbox outbox_;
  TaskQueue tasks_{kTaskQueueSize};
};

TEST_F(Selection, PrefixTableRolesAndClosePerRow) {
  struct Case {
    const char* serial;
    const char* model;
    uint16_t gate;  // product probed first; 0: no probe
    bool cw, thermostat, tunerDriver, tuner, close;
  };
  // The flags are what the row keeps, not what the driver can do: StandIn plays every role, so a
  // false means that buildRow left the role out. "QZR03" is exactly five characters and still
  // matches, while "QZR1" is one short and falls back.
  const Case cases[] = {
      {"QZR0112345", "PirelDDC30", 0xFF12, false, false, false, false, true},
      {"QZR02ABCDE", "PirelZimi", 0, false, false, false, false, true},
      {"QZR03", "Okt", 0, true, false, false, false, true},
      {"QZR0500001", "ZarnFw93", 0xFF01, true, true, false, false, true},
      {"QZR0612345", "BrekFw93", 0xFF32, true, false, true, true, true},
      {"QZR1000007", "Vek1Fw93", 0xFF22, true, false, true, true, true},
      {"QZR11X", "DIZ2023", 0, false, false, false, false, false},
      // The fallback: unknown, lower-case and short serials.
      {"qzr0612345", "ZarnFw93", 0xFF01, true, true, false, false, true},
      {"QZR1", "ZarnFw93", 0xFF01, true, true, false, false, true},
      {"QZR04", "ZarnFw93", 0xFF01, true, true, false, false, true},
      {"QZR07", "ZarnFw93", 0xFF01, true, true, false, false, true},
      {"QZR12", "ZarnFw93", 0xFF01, true, true, false, false, true},
      {"", "ZarnFw93", 0xFF01, true, true, false, false, true},
  };
  radio_.Probe().Script({Passport(0xFF01, 120)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    // Versions 30 and 120 lie above the minimums of 22 and 97, so the gate lets these rows through
    // to the constructor.
    if (c.gate == 0xFF12) radio_.Probe().Script({Passport(0xFF12, 30)});
    if (c.gate == 0xFF01) radio_.Probe().Script({Passport(0xFF01, 120)});
    const size_t probesBefore = radio_.Requests().size();
    Models models;
    auto set = Build(c.serial, models.Make());
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(models.built, std::vector<std::string>{c.model});
    const std::vector<uint16_t> probed = Probed();
    // Cuts off the probes of earlier rows: with 3 requests before the build and 4 after it, only
    // the fourth is compared. A row without a gate must leave this empty.
    const std::vector<uint16_t> now(probed.begin() + static_cast<long>(probesBefore), probed.end());
    EXPECT_EQ(now, c.gate ? std::vector<uint16_t>{c.gate} : std::vector<uint16_t>{});

    EXPECT_EQ(set->driver, models.driver);
    EXPECT_EQ(set->cw != nullptr, c.cw);
    EXPECT_EQ(set->thermostat != nullptr, c.thermostat);
    EXPECT_EQ(set->tunerDriver != nullptr, c.tunerDriver);
    ASSERT_EQ(set->tuner != nullptr, c.tuner);
    if (c.tuner) {
      EXPECT_EQ(models.tuner->processes, 1) << "its loop runs before the set returns";
    }
    EXPECT_EQ(bool(set->close), c.close);
    // Called for each row, also for DIZ2023, whose set has no close; there it must do nothing and
    // the count stays 0.
    set->closeDevice();
    EXPECT_EQ(models.driver->closes, c.close ? 1 : 0);
  }
}

TEST_F(Selection, TheGateComesBeforeAnySocketOfTheDriver) {
  struct Case {
    const char* serial;
    uint16_t product;
    uint16_t version;
    std::string error;
  };
  // Each version is one below its product's minimum, 96 against 97 and 21 against 22. The last
  // serial matches no row, so its error also carries the serial.
  const Case cases[] = {
      {"QZR0500001", 0xFF01, 96, "firmware 96 is older than 97, update the device firmware"},
      {"QZR0612345", 0xFF32, 96, "firmware 96 is older than 97, update the device firmware"},
      {"QZR1000001", 0xFF22, 96, "firmware 96 is older than 97, update the device firmware"},
      {"QZR0100001", 0xFF12, 21, "firmware 21 is older than 22, update the device firmware"},
      {"PZ-1", 0xFF01, 96,
       "serial \"PZ-1\" handled as ZARN: firmware 96 is older than 97, update the device firmware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    radio_.Probe().Script({Passport(c.product, c.version)});
    const size_t before = radio_.Requests().size();
    Models models;
    auto set = Build(c.serial, models.Make());
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message(), c.error);
    EXPECT_TRUE(models.built.empty()) << "no constructor ran";
    // Exactly one more request: the gate asks once and gives up on a version that is too low.
    EXPECT_EQ(radio_.Requests().size(), before + 1) << "the radio saw the probe only";
  }
}

TEST_F(Selection, SilentRadioFallbackAndOpenErrorWording) {
  // With an empty script the radio stays silent, so the gate runs out its wait and fails with
  // ErrNoAnswer.
  radio_.Probe().Script({});
  Models models;
  auto silent = Build("QZR1", models.Make());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "serial \"QZR1\" handled as ZARN: device did not answer");
  EXPECT_TRUE(common::Is(silent.error(), device::drivers::ErrNoAnswer));

  radio_.Probe().Script({Passport(0xFF01, 120)});
  // Wrapped twice, so the check with Is below shows that the cause can still be found under the
  // wording added on top.
  const common::Error refused = common::Errorf(
      "zarn fw93: %w", common::Errorf("session: %w", device::communication::ErrOldFirmware));
  models.fail = refused;
  auto zarn = Build("QZR0500001", models.Make());
  ASSERT_FALSE(zarn);
  // The gate accepts 120 and the constructor then refuses, so the message names the version read
  // by the gate, followed by the constructor's whole error.
  EXPECT_EQ(zarn.error().Message(),
            "firmware 120 is not supported, update the device firmware: " + refused.Message());
  EXPECT_TRUE(common::Is(zarn.error(), device::communication::ErrOldFirmware));
  // The same failure through the fallback: buildRow adds the version wording first and buildDevice
  // puts the serial in front of it.
  auto fallback = Build("XYZ", models.Make());
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().Message(),
            "serial \"XYZ\" handled as ZARN: firmware 120 is not supported, update the device "
            "firmware: " +
                refused.Message());

  // A row without the gate passes its constructor's error on unchanged.
  const common::Error okt = common::Errorf("okt: %w", device::communication::ErrOldFirmware);
  // The cause is again ErrOldFirmware, so it is the row's missing gate, not the kind of error,
  // that keeps the wording away.
  models.fail = okt;
  auto plain = Build("QZR03", models.Make());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().SameAs(okt));
}

// A passport that comes after the probe's 450 ms is no answer, unless the gate is told to wait
// longer, as a test whose radio shares a loaded machine tells vesk through its environment.
TEST_F(Selection, TheGateWaitsForThePassportAsLongAsItIsTold) {
  // The answer takes 700 ms, longer than the default wait of 450 ms, so the first build must fail
  // although the version is high enough.
  radio_.Probe().Script({Passport(0xFF01, 120, std::chrono::milliseconds(700))});
  Models models;
  auto impatient = Build("QZR0500001", models.Make());
  ASSERT_FALSE(impatient);
  EXPECT_TRUE(common::Is(impatient.error(), device::drivers::ErrNoAnswer));
  Constructors patient = models.Make();
  // The wait travels inside Constructors, so changing this copy affects only builds that use it.
  patient.passportWait = common::testing::kDeadline;
  EXPECT_TRUE(Build("QZR0500001", patient));

  struct Case {
    const char* value;  // nullptr: unset
    common::Duration wait;
  };
  // Only "2500" is taken. Zero and negative numbers parse but are not above 0, "12x" has text left
  // over, and an empty value counts as unset.
  const Case cases[] = {
      {nullptr, device::drivers::kProbeWait}, {"2500", std::chrono::milliseconds(2500)},
      {"0", device::drivers::kProbeWait},     {"-5", device::drivers::kProbeWait},
      {"12x", device::drivers::kProbeWait},   {"", device::drivers::kProbeWait}};
  // The variable belongs to the whole process, so it is removed after the loop; otherwise the last
  // value would stay for later tests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("VESK_PASSPORT_WAIT_MS", c.value, 1);
    } else {
      ::unsetenv("VESK_PASSPORT_WAIT_MS");
    }
    EXPECT_EQ(PassportWaitFromEnvironment(), c.wait);
  }
  ::unsetenv("VESK_PASSPORT_WAIT_MS");
}

TEST_F(Selection, ModelsNotBuiltYetFailNamingTheModel) {
  // The USB receiver is built in: without its device the open fails.
  {
    // No device is added to the fake, so the real constructor runs and fails to open. Its error
    // names the full serial, since the prefix only picks the row.
    common::ftdi::fake::ScopedFake fake;
    auto zimi = Build("QZR02A1", DefaultConstructors());
    ASSERT_FALSE(zimi);
    EXPECT_EQ(zimi.error().Message(), "open ftdi: no device with serial \"QZR02A1\"");
  }
  // A Fw93 row whose tuner is not built yet leaves no driver open.
  Models models;
  Constructors c = models.Make();
  // An empty maker stands for a tuner that is not built in; buildRow looks at it only after the
  // driver has been constructed.
  c.harl100 = nullptr;
  // 97 is the lowest version accepted for this product, so the failure below comes from the tuner
  // and not from the gate.
  radio_.Probe().Script({Passport(0xFF32, 97)});
  auto brek = Build("QZR0612345", c);
  ASSERT_FALSE(brek);
  EXPECT_EQ(brek.error().Message(), "harl100: " + ErrModelNotBuilt.Message());
  // buildRow itself must close the driver, exactly once, because the failed result gives the
  // caller no set to close.
  EXPECT_EQ(models.driver->closes, 1);
}

// Runs the real Okt and DIZ2023 constructors. Neither row has a gate, so no passport is scripted.
TEST(BuiltInModels, PlainLinkRadiosWithTheirRoles) {
  struct Case {
    const char* serial;
    const char* model;
    uint16_t product;
    // One flag covers both because the two rows differ in exactly these roles: Okt keeps CW and
    // close, DIZ2023 neither.
    bool cwAndClose;
    const char* info;  // while stopped
  };
  const Case cases[] = {
      {"QZR0300001", "okt", tools::radiosim::kProductOkt, true, R"("mcuVersion":12,)"},
      {"QZR1100001", "diz2023", tools::radiosim::kProductDIZ2023, false, R"("mcu_version":0,)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    auto radio = tools::radiosim::StartPlainRadio({.product = c.product});
    ASSERT_NE(radio, nullptr);
    tools::radiosim::ScriptPlainModel(*radio, c.model);
    DeviceInfo d;
    d.serial = c.serial;
    d.ip = "127.0.0.1";
    d.port = std::to_string(radio->CommandPort());
    const common::testing::ReservedPorts hostPorts(2);  // the plain link's, which vesk binds
    d.localPort = std::to_string(hostPorts.First());
    NullConnection conn;
    device::outbox::Outbox outbox;
    TaskQueue tasks{kTaskQueueSize};
    // The drivers start their tasks on this context, so it needs a cancel of its own in place of
    // the plain background one.
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    auto set = buildDevice(ctx, conn, outbox, tasks, d, DefaultConstructors());
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_NE(set->driver->DeviceInfo().find(c.info), std::string::npos);
    EXPECT_EQ(set->cw != nullptr, c.cwAndClose);
    EXPECT_EQ(bool(set->close), c.cwAndClose);
    EXPECT_NE(set->streams, nullptr);
    // Does nothing for DIZ2023, which has no close, so the cancel that follows is what tells its
    // tasks to end.
    set->closeDevice();
    cancel();
  }
}

TEST_F(Selection, StartUpGetsTheSetAndItsClose) {
  radio_.Probe().Script({Passport(0xFF01, 97)});
  Models models;
  // The builder owns the constructors but they still point to models, which is declared first and
  // so is destroyed after it.
  auto builder = DeviceBuilder(models.Make());
  DeviceInfo d;
  d.serial = "QZR0500001";
  d.ip = "127.0.0.1";
  d.port = std::to_string(radio_.Port());
  auto set = builder(common::Context::Background(), conn_, outbox_, tasks_, d);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->driver, models.driver);
  EXPECT_NE(set->device, nullptr) << "the session runner is made at the end";
  ASSERT_TRUE(set->close);
  set->close();
  // Read before the second build, which puts a new driver into models.
  EXPECT_EQ(models.driver->closes, 1);

  // The same builder serves a second serial, so a call must not use up its constructors. This row
  // has no gate and needs no new passport.
  d.serial = "QZR11";
  auto diz = builder(common::Context::Background(), conn_, outbox_, tasks_, d);
  ASSERT_TRUE(diz);
  EXPECT_FALSE(diz->close) << "DIZ2023 has no close";
}

}  // namespace
}  // namespace vesk::core
