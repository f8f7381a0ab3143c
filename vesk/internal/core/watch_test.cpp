#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing.hpp"
#include "vesk/internal/core/core.hpp"
#include "vesk/internal/device/outbox/outbox_testing.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::core {
namespace {

using client::State;
using namespace std::chrono_literals;

// A user link whose writes the test holds up until it lets them go, as a relay that stopped
// reading does; it keeps what was written.
class HeldConnection final : public client::Connection {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  common::Status Close() override { return {}; }
  void Interrupt() override {}
  common::Result<client::Message> NextReader() override { return common::Fail("no messages"); }
  common::Status WriteMessage(client::MessageType type, std::string_view data) override {
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return !held_; });
    written_.push_back({type, std::string(data)});
    return {};
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }
  std::vector<client::Message> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;  // guards: held_, written_
  std::condition_variable released_;
  bool held_ = false;
  std::vector<client::Message> written_;
};

class FakeEngine final : public ConnectionEngine {
 public:
  FakeEngine() { std::tie(shutdown_, orderShutdown) = common::WithCancel(common::Context()); }
  client::Connection& Connection() override { return conn; }
  device::outbox::Outbox& Outbox() override { return *outbox; }
  void ObservePong(int64_t) override {}
  common::Context ShutdownChan() override { return shutdown_; }
  common::Status Start(const common::Context&) override { return {}; }
  common::Feed<State>& States() override { return states; }
  // Lets a held write go, as closing the link does.
  void Stop() override {
    writtenAtStop = conn.Written().size();
    ++stops;
    conn.Release();
  }
  void SubscribeStats(bool) override {}

  common::Feed<State> states;
  std::atomic<int> stops{0};
  std::atomic<size_t> writtenAtStop{0};
  common::CancelFunc orderShutdown;
  HeldConnection conn;
  device::outbox::testing::ServedOutbox outbox{conn};

 private:
  common::Context shutdown_;
};

// Runs the watchdog on its own task against a fake engine and the manual clock. Each state is
// handed over only once the watchdog has taken the one before, so the clock moves against a
// known set of timers.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = newCore(engine_, buffer_, levels_, SessionBuilders{}, Timeouts{}, clock_);
    core_->peerLeftHook = [this] { ++peerLeft_; };
    core_->peerArrivedHook = [this] { ++peerArrived_; };
  }
  void TearDown() override {
    if (result_.valid()) {
      cancel_();
      result_.wait();
    }
  }

  void StartWatch(const device::drivers::DeviceFault* fault = nullptr) {
    result_ = std::async(std::launch::async, [this, fault] { return core_->watch(ctx_, fault); });
    ASSERT_TRUE(clock_.AwaitPending(1));  // the relay timer
  }
  // Publishes a new state and waits until the watchdog has set its timers for it: armed with
  // the times left, none for none.
  void Send(State s, std::vector<common::Duration> left) {
    engine_.states.Publish(s);
    ASSERT_TRUE(clock_.AwaitArmed(std::move(left)));
  }
  // Publishes the state the watchdog holds, which it takes without a trace. The engine's states
  // reach the watchdog's inbox one by one, so a second copy is taken only once the first waits
  // in the inbox: ahead of any expiry the test's clock posts after this.
  void SendUnchanged(State s) {
    for (int copy = 0; copy < 2; ++copy) {
      engine_.states.Publish(s);
      ASSERT_TRUE(common::testing::AwaitTaken(engine_.states));
    }
  }
  bool Ended() {
    return result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }
  // Waits for the watchdog to end after a timer fired.
  common::Status Result() {
    EXPECT_EQ(result_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return result_.get();
  }

  logs::Capture cap_;
  common::ManualClock clock_;
  FakeEngine engine_;
  logs::Buffer buffer_;
  LoggerLevels levels_{logs::Std()};
  std::unique_ptr<Core> core_;
  int peerLeft_ = 0;
  int peerArrived_ = 0;
  common::Context ctx_;
  common::CancelFunc cancel_;
  std::future<common::Status> result_;

 public:
  WatchTest() { std::tie(ctx_, cancel_) = common::WithCancel(common::Context()); }
};

TEST_F(WatchTest, RelayThatNeverConnectsEndsTheRunAfterEightSeconds) {
  StartWatch();
  clock_.Advance(std::chrono::milliseconds(7999));
  EXPECT_FALSE(Ended());
  clock_.Advance(std::chrono::milliseconds(1));
  auto r = Result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "core: websocket connection timeout: no connection to cloud in 8s");
}

TEST_F(WatchTest, NoUserWithinTwentySecondsOfTheRelay) {
  StartWatch();
  Send({true, false}, {20s});
  clock_.Advance(std::chrono::seconds(19));
  EXPECT_FALSE(Ended());
  clock_.Advance(std::chrono::seconds(1));
  auto r = Result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "core: timed out waiting for peer connection: cloud is connected, but no "
            "peer-connected, echo or pong came in 20s");
  EXPECT_FALSE(common::Is(r.error(), ErrClientLeft));
}

TEST_F(WatchTest, AUserWhoLeftHasEightSecondsToReturn) {
  StartWatch();
  Send({true, true}, {});
  EXPECT_EQ(peerArrived_, 1);
  clock_.Advance(std::chrono::seconds(60));  // no timer runs while the user is present
  EXPECT_FALSE(Ended());
  Send({true, false}, {8s});
  EXPECT_EQ(peerLeft_, 1);
  clock_.Advance(std::chrono::seconds(7));
  Send({true, true}, {});  // back in time: the timer stops
  EXPECT_EQ(peerArrived_, 2);
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(Ended());
  Send({true, false}, {8s});
  EXPECT_EQ(peerLeft_, 2);
  clock_.Advance(std::chrono::seconds(8));
  auto r = Result();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "core: timed out waiting for peer connection: the client left and did not return in 8s");
  EXPECT_TRUE(common::Is(r.error(), ErrClientLeft));
}

TEST_F(WatchTest, RelayDropWithTheUserPresentRunsTheHookOnceAndRestartsTheRelayTimer) {
  StartWatch();
  Send({true, true}, {});
  clock_.Advance(std::chrono::seconds(5));
  Send({false, false}, {8s});
  EXPECT_EQ(peerLeft_, 1);
  clock_.Advance(std::chrono::milliseconds(7999));
  EXPECT_FALSE(Ended());
  // Back up: the user was seen before the drop, but the drop cleared that, so 20 s apply.
  Send({true, false}, {20s});
  clock_.Advance(std::chrono::seconds(19));
  EXPECT_FALSE(Ended());
  clock_.Advance(std::chrono::seconds(1));
  auto r = Result();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("cloud is connected"), std::string::npos);
  EXPECT_EQ(peerLeft_, 1);
}

TEST_F(WatchTest, IdenticalStatesChangeNothing) {
  StartWatch();
  Send({true, false}, {20s});
  clock_.Advance(std::chrono::seconds(15));
  SendUnchanged({true, false});  // would re-arm the 20 s if it were handled
  clock_.Advance(std::chrono::seconds(5));
  auto r = Result();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("in 20s"), std::string::npos);
}

TEST_F(WatchTest, AStateWaitingBeforeTheWatchStartedIsTaken) {
  engine_.states.Publish({true, false});
  StartWatch();
  ASSERT_TRUE(clock_.AwaitArmed({20s}));
  clock_.Advance(std::chrono::seconds(8));
  EXPECT_FALSE(Ended());  // the relay timer was stopped by the waiting state
  clock_.Advance(std::chrono::seconds(12));
  auto r = Result();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("cloud is connected"), std::string::npos);
}

TEST_F(WatchTest, VeskDownAndCancelationEndWithoutErrorAndStopTheEngine) {
  StartWatch();
  Send({true, true}, {});
  engine_.orderShutdown();
  auto r = Result();
  EXPECT_TRUE(r);
  EXPECT_EQ(engine_.stops.load(), 1);
  EXPECT_EQ(cap_.Count("Core:watch:vesk down received"), 1u);

  FakeEngine other;
  auto core = newCore(other, buffer_, levels_, SessionBuilders{}, Timeouts{}, clock_);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  auto done = std::async(std::launch::async, [&, c = ctx] { return core->watch(c); });
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(other.stops.load(), 1);
}

// The radio's fault ends the watch: the user gets it as one text event, and only then does the
// engine stop.
TEST_F(WatchTest, AFaultIsWrittenToTheUserBeforeTheEngineStops) {
  device::drivers::DeviceFault fault;
  StartWatch(&fault);
  Send({true, true}, {});
  fault.Report(common::Error("ZarnFw93: device stopped answering: \"x\""));
  auto r = Result();
  EXPECT_TRUE(r) << "the fault is the run's error, which work adds";
  const auto written = engine_.conn.Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, client::MessageType::Text);
  EXPECT_EQ(written[0].data,
            R"({"event":"device_error","data":{"error":"ZarnFw93: device stopped answering: )"
            R"(\"x\""}})");
  EXPECT_EQ(engine_.writtenAtStop.load(), 1u);
  EXPECT_EQ(engine_.stops.load(), 1);
}

// A write that the link holds up keeps the run from ending only for the write's time-out; the
// engine's stop then ends it.
TEST_F(WatchTest, AHeldFaultWriteIsWaitedForOnlyUntilItsTimeOut) {
  device::drivers::DeviceFault fault;
  StartWatch(&fault);
  engine_.conn.Hold();
  fault.Report(common::Error("pirel zimi: failed to purge device"));
  ASSERT_TRUE(clock_.AwaitArmed({8s, 2s}));
  EXPECT_FALSE(Ended());
  clock_.Advance(2s);
  EXPECT_TRUE(Result());
  EXPECT_EQ(engine_.writtenAtStop.load(), 0u);
  EXPECT_EQ(engine_.stops.load(), 1);
}

}  // namespace
}  // namespace vesk::core
