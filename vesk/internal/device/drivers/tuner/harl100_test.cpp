/*
 * Drives the antenna tuner's state machine step by step on a manual clock and checks its state,
 * the drive levels it sets and the JSON texts the user receives. The fixture starts the tuner's
 * task, and each Tick advances the clock by 5 ms and waits until that step has finished, so
 * durations are counted in ticks: 60 make 300 ms. Tests steer the cycle through fake meter
 * readings and inputs, then read back what the drive and tuner fakes recorded. Those fakes are
 * shared between the test and the tuner's task, hence their locks and atomics.
 */
#include "vesk/internal/device/drivers/tuner/harl100.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/device/outbox/outbox_testing.hpp"
#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::device::drivers::tuner {
namespace {

using namespace std::chrono_literals;

// The texts the user got.
// The user's side: the tuner's outbox written to a scripted connection.
struct UserLink {
  client::user::dataHandler::testing::ScriptedConn conn;
  // Built from conn, so it must stay declared after it.
  device::outbox::testing::ServedOutbox out{conn};
};

// What reached the user once the outbox has written everything the tuner sent.
std::vector<std::string> Texts(UserLink& link) {
  EXPECT_TRUE(link.out.Drain());
  std::vector<std::string> out;
  for (const auto& w : link.conn.Writes()) {
    EXPECT_EQ(w.kind, device::outbox::MessageType::Text);
    out.push_back(w.data);
  }
  return out;
}

class Drive final : public DeviceDriver {
 public:
  void SetTxPower(uint32_t level) override {
    std::lock_guard l(mu);
    drive = level;
    // Keeps the whole sequence, so a test can check every step of a ramp and not only where it
    // ended.
    sets.push_back(level);
  }
  double TxFrequency() override { return frequencyHz.load(); }
  uint32_t TxPower() override {
    std::lock_guard l(mu);
    return drive;
  }
  std::vector<uint32_t> Sets() {
    std::lock_guard l(mu);
    return sets;
  }
  std::mutex mu;
  // Stands for the user's own level, which a cycle has to give back.
  uint32_t drive = 40;
  std::vector<uint32_t> sets;
  std::atomic<double> frequencyHz{7'000'000};
};

class TunerCalls final : public client::user::dataHandler::TunerDriver {
 public:
  void EnableTune(bool) override {}
  void SetParams(const AtuParam& p) override {
    std::lock_guard l(mu);
    params.push_back(p);
  }
  void StartTune() override { ++starts; }
  void StopTune() override { ++stops; }
  std::optional<std::string> TunerInfo() override { return R"({"id":1})"; }
  std::optional<std::string> TunerParams() override {
    // Blocks before taking mu, so the test can hold a step at this point: entered tells it the
    // step has arrived, and clearing hold lets the step go on.
    if (hold.Get()) {
      entered.Set(true);
      EXPECT_TRUE(hold.Await([](bool h) { return !h; }));
    }
    std::lock_guard l(mu);
    return report;
  }
  std::mutex mu;
  std::vector<AtuParam> params;
  std::optional<std::string> report = R"({"L":12,"C":40,"Direct":1,"Tx":0})";
  std::atomic<int> starts{0}, stops{0};
  common::testing::Watched<bool> hold{false}, entered{false};
};

class Meter final : public sensors::SensorsReader {
 public:
  void Process(const common::Context&) override {}
  std::unique_ptr<udpCommands::SensorsHeader> Sensors() const override {
    auto s = std::make_unique<udpCommands::Sensors>();
    s->RmsPower = powerW.load();
    s->HFSwr = swr.load();
    return s;
  }
  std::atomic<float> powerW{0};
  std::atomic<float> swr{1.0f};
};

class Inputs final : public buttons::Buttons {
 public:
  void Process(const common::Context&) override {}
  common::Chan<udpCommands::Buttons>& Received() override { return queue; }
  udpCommands::Buttons Value() const override {
    std::lock_guard l(mu);
    return latest;
  }
  // As the inputs listener: the latest value, and the queue when it has room.
  void Put(uint32_t data) {
    udpCommands::Buttons b;
    b.Data = data;
    {
      std::lock_guard l(mu);
      latest = b;
    }
    (void)queue.TrySend(b);
  }
  mutable std::mutex mu;
  udpCommands::Buttons latest;
  common::Chan<udpCommands::Buttons> queue{buttons::kOutputSize};
};

constexpr const char* kUnknown = R"({"event":"atu_error","data":{"error":"unknown error"}})";

class Harl100Test : public ::testing::Test {
 protected:
  Harl100Test() { tuner_.Process(ctx_); }
  // Cancels the tuner's context while all members still exist.
  ~Harl100Test() override { cancel_(); }

  // Waits until the tuner's task has armed its timer; an Advance before that would find nothing to
  // fire and the first tick would be lost.
  void SetUp() override { ASSERT_TRUE(clock_.AwaitPending(1)); }

  // One tick, handled.
  void Tick() {
    // Read before the clock moves: a step that finished before a later read would already be in n,
    // and the wait would be for one step too many.
    const uint64_t n = tuner_.Steps();
    clock_.Advance(5ms);
    ASSERT_TRUE(AwaitSteps(n + 1));
  }
  [[nodiscard]] bool AwaitSteps(uint64_t n) {
    return common::testing::AwaitSignalled([&](auto fn) { return tuner_.OnStep(std::move(fn)); },
                                           [&] { return tuner_.Steps() >= n; });
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }
  // Ticks until the state is s (at most n ticks).
  bool TickUntil(StateKind s, int n = 400) {
    // The state is checked before each tick, so a state already reached costs none. The default
    // 400 ticks are 2 s.
    for (int i = 0; i < n && tuner_.State() != static_cast<int>(s); ++i) Tick();
    return tuner_.State() == static_cast<int>(s);
  }
  // Starts a cycle and brings it to measurement at full power.
  void ToMeasurement() {
    tuner_.Start();
    // Over the 18 W target that holds at the default 7 MHz, so the ramp has nothing left to raise.
    meter_.powerW = 20;
    ASSERT_TRUE(TickUntil(StateKind::measurement));
  }

  common::ManualClock clock_;
  UserLink conn_;
  Drive drive_;
  TunerCalls calls_;
  std::shared_ptr<Meter> meterPtr_ = std::make_shared<Meter>();
  std::shared_ptr<Inputs> inputsPtr_ = std::make_shared<Inputs>();
  Meter& meter_ = *meterPtr_;
  Inputs& inputs_ = *inputsPtr_;
  common::Context root_ = common::Context::Background();
  std::pair<common::Context, common::CancelFunc> made_ = common::WithCancel(root_);
  common::Context ctx_ = made_.first;
  common::CancelFunc cancel_ = made_.second;
  // Declared last because it refers to the members above: it is built after them and destroyed
  // before them.
  Harl100 tuner_{*conn_.out, drive_, calls_, inputsPtr_, meterPtr_, Config{}, clock_};
};

TEST(Harl100Before, StartBeforeProcessDoesNothing) {
  common::ManualClock clock;
  device::outbox::Outbox out;
  Drive drive;
  TunerCalls calls;
  Harl100 t(out, drive, calls, std::make_shared<Inputs>(), std::make_shared<Meter>(), Config{},
            clock);
  t.Start();
  EXPECT_EQ(t.State(), 0);
  // No timer was armed either, so the ignored Start leaves nothing to run later.
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(Harl100Test, GoodMatchReportsTheSettingAndRestoresTheDrive) {
  meter_.powerW = 5;  // above 1 W: the drive goes to 0 first
  meter_.swr = 1.24f;
  tuner_.Start();
  Tick();
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::powerUp));
  EXPECT_EQ(drive_.Sets(), std::vector<uint32_t>{0});
  Ticks(3);  // 5 W below the 18 W target at 7 MHz: one step up per tick
  EXPECT_EQ(drive_.Sets(), (std::vector<uint32_t>{0, 1, 2, 3}));
  meter_.powerW = 18;
  Tick();
  ASSERT_EQ(tuner_.State(), static_cast<int>(StateKind::measurement));
  Ticks(59);  // 295 ms: still settling
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::measurement));
  // The 60th tick completes the 300 ms.
  Tick();
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::restorePower));
  EXPECT_EQ(calls_.starts.load(), 0) << "no search for a good match";
  Tick();
  EXPECT_EQ(tuner_.State(), 0);
  EXPECT_EQ(drive_.Sets().back(), 40u);
  // The Vek1 form of the report serves as well; one blank after the event member.
  EXPECT_EQ(Texts(conn_), std::vector<std::string>{
                              R"({"event":"atu_tuned", "data":{"l":12,"c":40,"direct":1}})"});
  // The setting read from the report is also kept as the tuner's current parameters.
  EXPECT_EQ(tuner_.Param().C, 40);
}

// 10 W is too little at exactly 20 MHz, where the 18 W target still holds, but enough 1 Hz higher,
// where 8 W suffices.
TEST_F(Harl100Test, MeasuringPowerFollowsTheTransmitFrequency) {
  const std::pair<double, int> cases[] = {{20'000'000, 2}, {20'000'001, 3}};
  for (const auto& [hz, state] : cases) {
    SCOPED_TRACE(hz);
    drive_.frequencyHz = hz;
    meter_.powerW = 10;  // between the 8 W and 18 W targets
    tuner_.Start();
    Ticks(3);
    EXPECT_EQ(tuner_.State(), state);
    // Back to idle, so the next case begins a fresh cycle.
    tuner_.Stop();
  }
}

// Both limits belong to the search: 1.25 and 5.0 lead to tuning, and only values outside them do
// not.
TEST_F(Harl100Test, SwrAtMeasurementPicksTheNextState) {
  const std::pair<float, StateKind> cases[] = {
      {1.24f, StateKind::restorePower}, {1.25f, StateKind::tuning}, {5.0f, StateKind::tuning}};
  for (const auto& [swr, next] : cases) {
    SCOPED_TRACE(swr);
    meter_.swr = swr;
    ToMeasurement();
    Ticks(60);
    EXPECT_EQ(tuner_.State(), static_cast<int>(next));
    tuner_.Stop();
  }
}

TEST_F(Harl100Test, HighSwrZeroesTheTunerThenReportsOnceAndGivesTheDriveBack) {
  tuner_.SetParam(AtuParam{});  // equal to the stored zeros: nothing sent
  AtuParam p;
  // A nonzero setting, so that zeroing the tuner later is a visible change.
  p.L = 3;
  tuner_.SetParam(p);
  ASSERT_EQ(calls_.params.size(), 1u);
  meter_.swr = 5.01f;
  ToMeasurement();
  Ticks(60);
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::measurement));
  ASSERT_EQ(calls_.params.size(), 2u);
  EXPECT_TRUE(calls_.params[1].IsDefault());
  Tick();  // measured again at once with the tuner zeroed
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::restorePower));
  Tick();
  EXPECT_EQ(tuner_.State(), 0);
  EXPECT_EQ(drive_.Sets().back(), 40u);
  EXPECT_EQ(Texts(conn_), std::vector<std::string>{
                              R"j({"event":"atu_error","data":{"error":"High SWR(5.01)"}})j"});
}

// The ready flag must go high and then low to end the search, and high again to confirm the
// result. The 0 queued beforehand would look like that end if it were not discarded.
TEST_F(Harl100Test, SearchIgnoresOldInputsAndWaitsForTheReadyFlag) {
  meter_.swr = 2;
  inputs_.Put(0);  // before the search: discarded
  ToMeasurement();
  Ticks(60);
  ASSERT_EQ(tuner_.State(), static_cast<int>(StateKind::tuning));
  Tick();
  EXPECT_EQ(calls_.starts.load(), 1);
  Tick();
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::tuning)) << "old input discarded";
  inputs_.Put(kTunerReady);  // ready: still searching
  Tick();
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::tuning));
  inputs_.Put(0);
  Tick();
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::waitStatus));
  EXPECT_EQ(calls_.stops.load(), 1);
  inputs_.Put(kTunerReady);
  Tick();
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::restorePower));
  // The report goes out on entering restorePower, before the drive is back.
  ASSERT_EQ(Texts(conn_).size(), 1u);
  EXPECT_NE(Texts(conn_)[0].find("atu_tuned"), std::string::npos);
}

TEST_F(Harl100Test, NoReadyFlagAfterTheSearchGivesOneUnknownError) {
  meter_.swr = 2;
  ToMeasurement();
  // 60 ticks settle, one starts the search and one passes in it without input.
  Ticks(62);
  inputs_.Put(0);
  ASSERT_TRUE(TickUntil(StateKind::waitStatus));
  // Exactly 3 s still counts as waiting; only a later tick gives up.
  Ticks(600);  // 3 s
  EXPECT_EQ(tuner_.State(), static_cast<int>(StateKind::waitStatus));
  Tick();
  ASSERT_TRUE(TickUntil(StateKind::idle, 3));
  EXPECT_EQ(Texts(conn_), std::vector<std::string>{kUnknown});
  EXPECT_EQ(std::string(kUnknown).size(), 54u);
  EXPECT_EQ(drive_.Sets().back(), 40u);
}

// With 0 W measured the drive is not zeroed first, so the ramp climbs from 250 and soon meets the
// limit. The loop's 3100 ticks are 15.5 s, enough to pass the 15 s limit.
TEST_F(Harl100Test, RampStopsAt255AndTheCycleLimitEndsIt) {
  // Set directly, so Sets holds only what the tuner asked for.
  drive_.drive = 250;
  tuner_.Start();  // saves 250; the power never rises
  Ticks(20);
  EXPECT_EQ(drive_.TxPower(), 255u);
  for (uint32_t d : drive_.Sets()) EXPECT_LE(d, 255u);
  // Past 15 s of powerUp the cycle gives up and restores the drive.
  for (int i = 0; i < 3100 && tuner_.State() != 0; ++i) Tick();
  EXPECT_EQ(tuner_.State(), 0);
  EXPECT_EQ(drive_.Sets().back(), 250u);
  EXPECT_EQ(Texts(conn_), std::vector<std::string>{kUnknown});
}

TEST_F(Harl100Test, StopDuringACycleRestoresTheDriveAndARestartKeepsIt) {
  meter_.powerW = 0;
  tuner_.Start();
  Ticks(5);
  ASSERT_GT(drive_.TxPower(), 40u);
  // Saving the level again here would make Stop restore the raised value instead of 40.
  tuner_.Start();  // the raised drive is not the user's
  Ticks(5);
  tuner_.Stop();
  // Stop takes effect without a tick.
  EXPECT_EQ(tuner_.State(), 0);
  EXPECT_EQ(drive_.TxPower(), 40u);
  EXPECT_GE(calls_.stops.load(), 1);
}

// Stops the cycle while its 60th settling step is blocked; at SWR 1.1 that step would otherwise
// move on to restorePower.
TEST_F(Harl100Test, StopWhileAStepRunsWinsOverItsResult) {
  meter_.swr = 1.1f;
  ToMeasurement();
  Ticks(59);
  calls_.hold.Set(true);
  const uint64_t n = tuner_.Steps();
  // Tick cannot be used here, as it would wait for the blocked step.
  clock_.Advance(5ms);  // this step reads the setting and blocks there
  ASSERT_TRUE(calls_.entered.Await([](bool e) { return e; }));
  // Has to return while the step is still held, since hold is released only afterwards.
  tuner_.Stop();
  calls_.hold.Set(false);
  // Lets the step finish first; checked earlier, the state could still be overwritten by its
  // result.
  ASSERT_TRUE(AwaitSteps(n + 1));
  EXPECT_EQ(tuner_.State(), 0) << "not restorePower from the step";
  EXPECT_EQ(drive_.TxPower(), 40u);
}

}  // namespace
}  // namespace vesk::device::drivers::tuner
