#include "vesk/internal/device/rotator/rotator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/chan.hpp"
#include "common/json/json.hpp"
#include "common/testing.hpp"
#include "tools/relay/relay.hpp"
#include "tools/relay/silent_listener.hpp"
#include "tools/relay/websocket_peer.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/device/outbox/outbox_testing.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::rotator {
namespace {

using namespace std::chrono_literals;
using tools::relay::DecodeBase64;
using tools::relay::Relay;

constexpr auto kWait = 10s;

// The user's side: records every message the rotator writes.
class FakeConnection final : public client::Connection {
 public:
  common::Status Close() override { return common::Ok(); }
  void Interrupt() override {}
  common::Result<client::Message> NextReader() override { return common::Fail("not read"); }
  common::Status WriteMessage(device::outbox::MessageType type, std::string_view data) override {
    if (refuse_) return common::Fail("user link down");
    if (!writes_.TrySend(client::Message{type, std::string(data)})) return common::Fail("full");
    return common::Ok();
  }

  // The next message, which must be text, or "" after limit.
  std::string Next(common::Duration limit = kWait) {
    auto msg = writes_.RecvFor(limit);
    if (!msg) return "";
    EXPECT_EQ(msg->type, device::outbox::MessageType::Text);
    return msg->data;
  }
  // True when nothing was written (without waiting).
  bool Quiet() { return !writes_.RecvFor(0ms); }
  void Refuse(bool on) { refuse_ = on; }

 private:
  std::atomic<bool> refuse_{false};
  common::Chan<client::Message> writes_{1024};
};

const std::string kClosed =
    R"({"event":"rotator_closed","data":{"status":""},"message":"","type":""})";

// Pings often and gives up well after a loaded machine's pong delay.
Config fast() {
  Config c;
  c.handshakeTimeout = 5s;
  c.pingPeriod = 30ms;
  c.pongWait = 500ms;
  return c;
}

class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.Start()); }

  // Connects to the relay and waits until the relay has the link.
  void connect(Rotator& r, Relay& relay) {
    auto st = r.Connect(common::Context(), relay.Url("/rotator"));
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(relay.WaitConnected(kWait));
  }

  common::testing::ThreadsEnd threads_;
  Relay relay_;
  FakeConnection user_;
  device::outbox::testing::ServedOutbox outbox_{user_};
};

TEST_F(RotatorTest, ForwardsBothWaysUntilDisconnect) {
  logs::Capture cap;
  Rotator r(&*outbox_, fast());
  ASSERT_NO_FATAL_FAILURE(connect(r, relay_));
  EXPECT_TRUE(r.IsConnected());
  EXPECT_EQ(cap.Count("connected to " + relay_.Url("/rotator")), 1u);

  struct Case {
    std::string name;
    nlohmann::json send;  // relay request
    std::string want;
  };
  const Case cases[] = {
      {"text holding an object",
       {{"op", "send"}, {"text", R"({"az": 120.5, "el": 10})"}},
       R"({"event":"new_rotator_message","data":{"type":"text","message":{"az":120.5,"el":10}},"message":"","type":""})"},
      {"binary holding JSON",
       {{"op", "send"}, {"base64", "WzFd"}},  // [1]
       R"({"event":"new_rotator_message","data":{"type":"binary","message":[1]},"message":"","type":""})"},
      {"binary that is not JSON",
       {{"op", "send"}, {"base64", "AAEC"}},
       R"({"event":"new_rotator_message","data":null,"message":"","type":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(relay_.Request(c.send));
    EXPECT_EQ(user_.Next(), c.want);
  }
  EXPECT_EQ(cap.Count("Failed to marshal new_rotator_message"), 1u);

  const std::string command = R"({"cmd":"goto","az":90})";
  ASSERT_TRUE(r.WriteMessage(command));
  auto tap = relay_.WaitTap("message", kWait);
  ASSERT_TRUE(tap);
  EXPECT_FALSE((*tap)["binary"].get<bool>());
  EXPECT_EQ(DecodeBase64((*tap)["base64"]), command);

  // The link's own end is told, as for any end of a link, before Disconnect returns.
  ASSERT_TRUE(r.Disconnect());
  EXPECT_EQ(user_.Next(0ms), kClosed);
  EXPECT_TRUE(relay_.WaitTap("disconnected", kWait));
  EXPECT_FALSE(r.IsConnected());
  auto st = r.WriteMessage(command);
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrNotConnected));
  EXPECT_TRUE(r.Disconnect());
  EXPECT_TRUE(user_.Quiet());
}

TEST_F(RotatorTest, NoLinkRefusesWritesAndDisconnectIsANoOp) {
  Rotator r(&*outbox_, fast());
  auto st = r.WriteMessage("{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrNotConnected));
  EXPECT_EQ(st.error().Message(), "rotator not connected");
  EXPECT_TRUE(r.Disconnect());
  EXPECT_FALSE(r.IsConnected());
  EXPECT_TRUE(user_.Quiet());
}

TEST_F(RotatorTest, AFailedDialIsToldAndLeavesTheRotatorIdle) {
  tools::relay::SilentListener closed;
  const std::string refused = "ws://127.0.0.1:" + std::to_string(closed.Port()) + "/";
  closed.Close();
  // The user's URL is shown redacted: it may carry a password or a token.
  struct Case {
    std::string url, shown;
  };
  for (const auto& [url, shown] :
       {Case{refused, refused}, Case{"http://127.0.0.1:1/", "http://127.0.0.1:1/"},
        Case{"::", "xxxxx"},
        Case{"ws://user:secret@127.0.0.1:1/?t=k", "ws://xxxxx@127.0.0.1:1/?xxxxx"}}) {
    SCOPED_TRACE(url);
    Rotator r(&*outbox_, fast());
    auto st = r.Connect(common::Context(), url);
    ASSERT_FALSE(st);
    const std::string prefix = "connection error " + shown + ": ";
    ASSERT_EQ(st.error().Message().rfind(prefix, 0), 0u) << st.error().Message();
    ASSERT_NE(st.error().Cause(), nullptr);
    const std::string dialError = st.error().Cause()->Message();
    EXPECT_EQ(st.error().Message(), prefix + dialError);
    common::Result<std::string> status = common::json::Encode(dialError);
    ASSERT_TRUE(status);
    EXPECT_EQ(user_.Next(0ms), R"({"event":"rotator_closed","data":{"status":)" + *status +
                                   R"(},"message":"","type":""})");
    EXPECT_FALSE(r.IsConnected());
    EXPECT_TRUE(common::Is(r.WriteMessage("{}").error(), ErrNotConnected));
    EXPECT_TRUE(user_.Quiet());
  }
}

TEST_F(RotatorTest, TheServerEndingTheLinkIsToldAndLeavesTheRotatorIdle) {
  Rotator r(&*outbox_, fast());
  for (std::string op : {"close", "terminate", "partial"}) {
    SCOPED_TRACE(op);
    ASSERT_NO_FATAL_FAILURE(connect(r, relay_));
    ASSERT_TRUE(relay_.Request({{"op", op}}));
    EXPECT_EQ(user_.Next(), kClosed);
    EXPECT_FALSE(r.IsConnected());
    auto st = r.WriteMessage("{}");
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::Is(st.error(), ErrNotConnected)) << st.error().Message();
    EXPECT_TRUE(user_.Quiet());
  }
}

TEST_F(RotatorTest, ConnectWhileConnectedReplacesTheLink) {
  Relay second;
  ASSERT_TRUE(second.Start());
  Rotator r(&*outbox_, fast());
  ASSERT_NO_FATAL_FAILURE(connect(r, relay_));
  ASSERT_NO_FATAL_FAILURE(connect(r, second));
  // The old link's end reaches the user before the new link carries anything.
  EXPECT_EQ(user_.Next(0ms), kClosed);
  EXPECT_TRUE(relay_.WaitTap("disconnected", kWait));

  // The ended read task left the new link alone.
  EXPECT_TRUE(r.IsConnected());
  ASSERT_TRUE(r.WriteMessage(R"({"to":"second"})"));
  auto tap = second.WaitTap("message", kWait);
  ASSERT_TRUE(tap);
  EXPECT_EQ(DecodeBase64((*tap)["base64"]), R"({"to":"second"})");
  ASSERT_TRUE(second.Request({{"op", "send"}, {"text", "1"}}));
  EXPECT_EQ(
      user_.Next(),
      R"({"event":"new_rotator_message","data":{"type":"text","message":1},"message":"","type":""})");
  EXPECT_TRUE(user_.Quiet());
}

TEST_F(RotatorTest, FailedWritesToTheUserAreLoggedAndTheLinkGoesOn) {
  logs::Capture cap;
  Rotator r(&*outbox_, fast());
  ASSERT_NO_FATAL_FAILURE(connect(r, relay_));
  user_.Refuse(true);
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "1"}}));
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "2"}}));
  ASSERT_TRUE(cap.AwaitCount("Rotator: failed to forward message: user link down", 2, kWait));
  EXPECT_EQ(cap.Count("Rotator: failed to forward message: user link down"), 2u);
  EXPECT_TRUE(r.IsConnected());
  ASSERT_TRUE(r.WriteMessage("3"));
  ASSERT_TRUE(relay_.WaitTap("message", kWait));

  ASSERT_TRUE(r.Disconnect());
  EXPECT_EQ(cap.Count("Rotator: failed to send close command: user link down"), 1u);
  user_.Refuse(false);
  EXPECT_TRUE(user_.Quiet());
}

TEST_F(RotatorTest, PongsKeepTheLinkAndTheirAbsenceEndsIt) {
  // A pong wait that the relay meets on a loaded machine too, whose answers may lag the pings
  // by far more than half a second.
  Config config = fast();
  config.pongWait = 2s;
  {
    // Several pong waits pass on a quiet link that answers its pings.
    Rotator r(&*outbox_, config);
    ASSERT_NO_FATAL_FAILURE(connect(r, relay_));
    std::this_thread::sleep_for(3 * config.pongWait);
    EXPECT_TRUE(user_.Quiet());
    EXPECT_TRUE(r.IsConnected());
    ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "true"}}));
    EXPECT_EQ(
        user_.Next(),
        R"({"event":"new_rotator_message","data":{"type":"text","message":true},"message":"","type":""})");
  }
  EXPECT_EQ(user_.Next(0ms), kClosed);

  {
    // A server that answers no ping: the link ends once the first pong wait has passed.
    logs::Capture cap;
    tools::relay::WebsocketPeer server(/*held=*/true);  // it reads nothing, so answers no ping
    Rotator r(&*outbox_, config);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.Connect(common::Context(), server.Url("/rotator")));
    EXPECT_EQ(user_.Next(), kClosed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, config.pongWait);
    EXPECT_FALSE(r.IsConnected());
    EXPECT_EQ(cap.Count("read error: websocket: read deadline exceeded"), 1u);
  }

  {
    // When the link's context ends its pings go unanswered, so the link ends too.
    Rotator r(&*outbox_, config);
    auto [ctx, cancel] = common::WithCancel(common::Context());
    ASSERT_TRUE(r.Connect(ctx, relay_.Url("/rotator")));
    ASSERT_TRUE(relay_.WaitConnected(kWait));
    cancel();
    EXPECT_EQ(user_.Next(), kClosed);
    EXPECT_FALSE(r.IsConnected());
  }
  EXPECT_TRUE(user_.Quiet());
}

}  // namespace
}  // namespace vesk::device::rotator
