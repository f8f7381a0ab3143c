// A user who stops reading holds the session's writer and nothing else: over a real websocket
// on loopback whose far end stops reading for 10 s, a simulated Brek's telemetry listener and
// antenna tuner and the rotator's read task go on, and what reaches the user afterwards is all
// that was sent, but for the rotator server's messages that the full outbox dropped and counted
// and the readings and tuning results that newer ones replaced.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/testing.hpp"
#include "common/websocket/client.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/relay/relay.hpp"
#include "tools/relay/websocket_peer.hpp"
#include "vesk/internal/core/radio_test_rig.hpp"
#include "vesk/internal/device/device.hpp"
#include "vesk/internal/device/drivers/fw93/fw93.hpp"
#include "vesk/internal/device/drivers/tuner/harl100.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/device/rotator/rotator.hpp"
#include "vesk/internal/device/sensors/listener.hpp"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint16_t kBrekProduct = 0xFF32;
constexpr auto kHold = 10s;

// vesk's end: the websocket as the user Connection the session's writer writes to.
class socketLink final : public client::Connection {
 public:
  explicit socketLink(std::unique_ptr<common::websocket::Socket> socket)
      : socket_(std::move(socket)) {}
  common::Status Close() override {
    socket_->Close();
    return common::Ok();
  }
  void Interrupt() override {}
  common::Result<client::Message> NextReader() override { return common::Fail("not read"); }
  common::Status WriteMessage(client::MessageType type, std::string_view data) override {
    return socket_->Write(type == client::MessageType::Binary ? common::websocket::FrameType::Binary
                                                              : common::websocket::FrameType::Text,
                          data);
  }

 private:
  std::unique_ptr<common::websocket::Socket> socket_;
};

class SlowUser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rotatorServer_.Start());
    secrets_ = ::testing::TempDir() + "slow-user-" + std::to_string(::getpid()) + ".secrets";
    radio_ = testing::StartSecureRadio(kBrekProduct, secrets_);
    ASSERT_NE(radio_, nullptr);
    common::websocket::Options o;
    o.proxyFromEnvironment = false;
    auto socket = common::websocket::Dial(common::Context(), peer_.Url("/user"), o);
    ASSERT_TRUE(socket) << socket.error().Message();
    link_ = std::make_unique<socketLink>(std::move(*socket));

    auto made = device::drivers::fw93::ConstructBrekFw93(
        ctx_, outbox_, testing::LoopbackDevice("QZR0600001", radio_->Port()));
    ASSERT_TRUE(made) << made.error().Message();
    made_ = std::move(*made);
    sensors_ = std::dynamic_pointer_cast<device::sensors::Listener>(made_.sensors);
    ASSERT_NE(sensors_, nullptr);
    tuner_ = device::drivers::tuner::NewHarl100(outbox_, *made_.driver, *made_.driver,
                                                made_.buttons, made_.sensors);
    tuner_->Process(ctx_);
    device_ = device::New(*link_, outbox_, tasks_, made_.streams);
    device_->Start(ctx_);
    // A flood of large messages can keep a pong behind it for longer than the usual wait on a
    // busy machine; this test is about the user's end, not the rotator's liveness.
    device::rotator::Config rc;
    rc.pongWait = std::chrono::hours(1);
    rc.pingPeriod = std::chrono::minutes(50);
    rotator_ = std::make_unique<device::rotator::Rotator>(&outbox_, rc);
    ASSERT_TRUE(rotator_->Connect(ctx_, rotatorServer_.Url("/rotator")));
    ASSERT_TRUE(rotatorServer_.WaitConnected(common::testing::kDeadline));
  }
  void TearDown() override {
    peer_.Release();
    if (rotator_) (void)rotator_->Disconnect();
    cancel_();
    device_.reset();
    tuner_.reset();
    if (made_.driver) made_.driver->Close();
    if (link_) (void)link_->Close();
    if (radio_) radio_->Stop();
    if (!secrets_.empty()) ::unlink(secrets_.c_str());
  }

  // The telemetry the tuner needs to search (full measuring power, an SWR to improve), with the
  // temperature telling one reading from the next.
  void sendReading(float temperature) {
    tools::radiosim::SensorReadings r;
    r.rmsPower = 20;
    r.swr = 1.5f;
    r.temperatureD = temperature;
    radio_->SendSensors(r);
  }
  // The texts the user read that contain needle.
  std::vector<std::string> read(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& t : peer_.texts.Get()) {
      if (t.find(needle) != std::string::npos) out.push_back(t);
    }
    return out;
  }

  tools::relay::Relay rotatorServer_;
  std::string secrets_;
  std::unique_ptr<tools::radiosim::Fw93Radio> radio_;
  tools::relay::WebsocketPeer peer_;  // the user's end, which stops reading while held
  std::unique_ptr<socketLink> link_;
  std::pair<common::Context, common::CancelFunc> run_ =
      common::WithCancel(common::Context::Background());
  common::Context& ctx_ = run_.first;
  common::CancelFunc& cancel_ = run_.second;
  device::outbox::Outbox outbox_;
  TaskQueue tasks_{kTaskQueueSize};
  device::drivers::ConstructedWithInputs<device::drivers::fw93::BrekFw93> made_;
  std::shared_ptr<device::sensors::Listener> sensors_;
  std::shared_ptr<device::drivers::tuner::Harl100> tuner_;
  std::unique_ptr<device::Device> device_;
  std::unique_ptr<device::rotator::Rotator> rotator_;
};

TEST_F(SlowUser, AUserWhoStopsReadingHoldsOnlyTheWriter) {
  made_.driver->Start();
  made_.driver->SetTxPower(40);
  made_.driver->EnableTune(true);
  sendReading(0);
  ASSERT_TRUE(peer_.texts.Await([](const auto& t) { return !t.empty(); }));

  peer_.Hold();
  const auto held = std::chrono::steady_clock::now();
  // The rotator server's large messages fill the link's buffers and then the outbox: from then
  // on the writer is stuck in a write.
  const std::string big = json(std::string(64 << 10, 'r')).dump();
  constexpr uint64_t kFlood = 8;
  uint64_t sent = 0;
  for (int round = 0; round < 240 && outbox_.Len() < device::outbox::kOutboxSize; ++round) {
    ASSERT_TRUE(rotatorServer_.Request({{"op", "flood"}, {"count", kFlood}, {"text", big}}));
    sent += kFlood;
    ASSERT_TRUE(common::testing::WaitUntil([&] { return rotator_->Received() == sent; },
                                           3 * common::testing::kDeadline))
        << "round " << round << ": " << rotator_->Received() << " of " << sent << " read";
  }
  ASSERT_GE(outbox_.Len(), device::outbox::kOutboxSize) << "the writer never got stuck";

  // Meanwhile every task that sends to the user keeps going.
  const uint64_t framesBefore = sensors_->Frames();
  constexpr int kReadings = 20;
  for (int i = 1; i <= kReadings; ++i) {
    sendReading(static_cast<float>(i));
    ASSERT_TRUE(common::testing::WaitUntil([&] { return sensors_->Frames() >= framesBefore + i; }));
  }
  EXPECT_EQ(sensors_->Sensors()->TemperatureDevice(), static_cast<float>(kReadings));
  const uint64_t stepsBefore = tuner_->Steps();
  constexpr uint16_t kCycles = 3;
  for (uint16_t cycle = 1; cycle <= kCycles; ++cycle) {
    radio_->SetTunerSetting(cycle, 40, 1);
    tuner_->Start();
    ASSERT_TRUE(common::testing::AwaitSignalled([&](auto fn) { return tuner_->OnStep(fn); },
                                                [&] { return tuner_->State() == 0; }))
        << "cycle " << cycle;
  }
  EXPECT_GT(tuner_->Steps(), stepsBefore);
  constexpr uint64_t kBurst = 100;
  ASSERT_TRUE(rotatorServer_.Request({{"op", "burst"}, {"count", kBurst}}));
  sent += kBurst;
  ASSERT_TRUE(common::testing::WaitUntil([&] { return rotator_->Received() == sent; }));
  EXPECT_GT(outbox_.Dropped(), 0u);

  std::this_thread::sleep_until(held + kHold);
  peer_.Release();
  ASSERT_TRUE(common::testing::AwaitLen(outbox_, [](size_t n) { return n == 0; }));
  ASSERT_TRUE(rotatorServer_.Request({{"op", "send"}, {"text", R"("end")"}}));
  ++sent;
  ASSERT_TRUE(peer_.texts.Await([](const auto& t) {
    return !t.empty() && t.back().find(R"("message":"end")") != std::string::npos;
  }));

  // The newest reading and the newest tuning result reached the user.
  const auto readings = read(R"("event":"sensors")");
  ASSERT_FALSE(readings.empty());
  EXPECT_NE(readings.back().find(R"("TemperatureD":20,)"), std::string::npos) << readings.back();
  const auto tuned = read(R"("event":"atu_tuned")");
  ASSERT_FALSE(tuned.empty());
  EXPECT_EQ(tuned.back(), R"({"event":"atu_tuned", "data":{"l":3,"c":40,"direct":1}})");
  // Every message of the rotator server reached the user or was counted as dropped, and those
  // that came kept their order.
  const auto forwarded = read(R"("event":"new_rotator_message")");
  EXPECT_EQ(forwarded.size() + outbox_.Dropped(), sent);
  std::vector<int64_t> numbers;
  for (const auto& f : forwarded) {
    const json event = json::parse(f, nullptr, false);  // a large one is cut: not read
    if (!event.is_discarded() && event["data"]["message"].is_number()) {
      numbers.push_back(event["data"]["message"].get<int64_t>());
    }
  }
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

}  // namespace
}  // namespace vesk::core
