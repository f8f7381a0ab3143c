#include "vesk/internal/client/connection/connection_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/testing.hpp"
#include "tools/relay/relay.hpp"
#include "vesk/internal/client/interrupt.hpp"
#include "vesk/pkg/bcClient/client.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::client::connection {
namespace {

using namespace std::chrono_literals;
using common::testing::kDeadline;
using common::testing::Watched;
using tools::relay::DecodeBase64;
using tools::relay::Relay;

bool has(const std::vector<std::string>& calls, std::string_view call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The peer connection as the engine sees it: an inbox, an interrupter, recorded writes and the
// order of the engine's calls.
class FakePeer final : public Connection, public client::user::dataHandler::SessionMeter {
 public:
  common::Status Close() override {
    record("close");
    inbox_.Close();
    return common::Ok();
  }
  void Interrupt() override {
    record("interrupt");
    interrupter_.Fire();
  }
  common::Result<Message> NextReader() override { return NextFrom(interrupter_, inbox_); }
  common::Status WriteMessage(MessageType type, std::string_view data) override {
    written_.Update([&](auto& w) { w.push_back(Message{type, std::string(data)}); });
    return common::Ok();
  }
  void ObservePong(int64_t ms) override { record("pong " + std::to_string(ms)); }
  void SubscribeStats(bool on) override { record(on ? "stats on" : "stats off"); }

  void Deliver(std::string text) {
    (void)inbox_.TrySend(Message{MessageType::Text, std::move(text)});
  }
  std::vector<std::string> Calls() { return calls_.Get(); }
  void ClearCalls() { calls_.Set({}); }
  std::vector<Message> Written() { return written_.Get(); }
  // Waits until a written message satisfies pred.
  template <typename Pred>
  bool AwaitWritten(Pred pred) {
    return written_.Await(
        [&](const std::vector<Message>& w) { return std::any_of(w.begin(), w.end(), pred); });
  }
  bool AwaitCall(std::string_view call) {
    return calls_.Await([&](const std::vector<std::string>& c) { return has(c, call); });
  }

 private:
  void record(std::string call) {
    calls_.Update([&](auto& c) { c.push_back(std::move(call)); });
  }
  Interrupter interrupter_;
  common::Chan<Message> inbox_{16};
  Watched<std::vector<std::string>> calls_;
  Watched<std::vector<Message>> written_;
};

// Each Connect waits for the test's answer (or for its context to end).
class FakeConnector final : public P2PConnector {
 public:
  common::Result<PeerLink> Connect(const common::Context& ctx) override {
    calls_.Update([](int& n) { ++n; });
    auto answer = answers_.Recv(ctx);
    if (!answer) {
      if (peerOnCancel_) return link(peerOnCancel_);
      return common::Fail(answer.error());
    }
    if (!*answer) return common::Fail(answer->error());
    return link(**answer);
  }
  void Answer(common::Result<std::shared_ptr<FakePeer>> answer) {
    ASSERT_TRUE(answers_.TrySend(std::move(answer)));
  }
  int Calls() const { return calls_.Get(); }
  bool AwaitCalls(int n) {
    return calls_.Await([n](int c) { return c >= n; });
  }
  // Returned when the attempt is canceled, as a dialer that finished just then would.
  std::shared_ptr<FakePeer> peerOnCancel_;

 private:
  static PeerLink link(const std::shared_ptr<FakePeer>& peer) { return PeerLink{peer, peer}; }
  Watched<int> calls_{0};
  common::Chan<common::Result<std::shared_ptr<FakePeer>>> answers_{4};
};

class EngineTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kRefused =
      "Engine:tryConnectP2P:already connected or connecting";

  void SetUp() override {
    ASSERT_TRUE(relay_.Start());
    common::websocket::Options o;
    o.proxyFromEnvironment = false;
    cloud_ = bcClient::NewBroadCastClient(
        std::make_shared<bcClient::WebsocketDialerAdapter>(o), relay_.Url(),
        {.dialInterval = 20ms, .pingInterval = std::chrono::hours(1)});
    auto engine = NewEngine(cloud_, connector_);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    ASSERT_TRUE(engine_->Start(common::Context()));
    ASSERT_TRUE(relay_.WaitConnected(kDeadline));
    ASSERT_TRUE(waitState({true, false}));
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
    if (cloud_) (void)cloud_->Close();
  }

  // Waits until the feed shows want (the feed keeps only the newest value).
  bool waitState(State want) {
    return common::testing::AwaitValue(engine_->States(), [&](State s) { return s == want; })
        .has_value();
  }
  // Returns once the engine has handled every relay event sent before: the engine handles them
  // in order and answers an echo on the user link, the relay's or the given peer's.
  void handled(FakePeer* peer = nullptr) {
    const std::string data = "[" + std::to_string(++echoes_) + "]";
    const std::string reply = R"({"event":"echo","data":)" + data + "}";
    ASSERT_TRUE(relay_.Event("echo", data));
    if (peer != nullptr) {
      ASSERT_TRUE(peer->AwaitWritten([&](const Message& m) { return m.data == reply; }));
      return;
    }
    for (;;) {
      auto tap = relay_.WaitTap("message", kDeadline);
      ASSERT_TRUE(tap);
      if (DecodeBase64((*tap)["base64"]) == reply) return;
    }
  }
  // Sends an event and returns once the engine has handled it.
  void event(const std::string& name, const std::string& data = "", FakePeer* peer = nullptr) {
    ASSERT_TRUE(relay_.Event(name, data));
    handled(peer);
  }
  // Sends start_p2p until the connector is called: the end of an attempt reaches the engine on
  // the attempt's task, so a request handled just before it is refused. Each request is sent
  // once the one before it was handled, so none is left over to start an attempt later.
  bool beginAttempt() {
    const int calls = connector_->Calls();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!relay_.Event("start_p2p")) return false;
      handled();
      if (connector_->Calls() > calls) return true;
    }
    return false;
  }
  // Connects a peer through start_p2p; the relay stays selected.
  std::shared_ptr<FakePeer> connectPeer() {
    auto peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(beginAttempt());
    connector_->Answer(peer);
    // The engine holds the peer once the session meter reaches it; the probe is then forgotten.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!has(peer->Calls(), "stats off") && std::chrono::steady_clock::now() < deadline) {
      handled();
      engine_->SubscribeStats(false);
    }
    EXPECT_TRUE(has(peer->Calls(), "stats off"));
    peer->ClearCalls();
    // A later start_p2p is refused because a peer exists.
    // (Its line is rate limited, so the refusal shows as no new attempt.)
    const int calls = connector_->Calls();
    event("start_p2p");
    EXPECT_EQ(connector_->Calls(), calls);
    return peer;
  }

  common::testing::ThreadsEnd threads_;
  int echoes_ = 0;
  // The sites' budgets run on it: a flood's count comes when the test moves it on.
  common::ManualClock logClock_;
  logs::Capture cap_{logs::Level::DEBUG, logClock_};
  Relay relay_;
  std::shared_ptr<bcClient::BroadcastClient> cloud_;
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, PeerPresenceFollowsTheCloudsEvents) {
  struct Case {
    std::string event;
    bool peer;
  };
  const Case cases[] = {{"peer-connected", true}, {"peer-waiting", false},
                        {"pong", true},           {"peer-disconnected", false},
                        {"echo", true},           {"peer-disconnected", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    ASSERT_TRUE(relay_.Event(c.event));
    EXPECT_TRUE(waitState({true, c.peer}));
  }
  // A relay drop clears the peer, even right after peer-connected.
  ASSERT_TRUE(relay_.Event("peer-connected"));
  ASSERT_TRUE(waitState({true, true}));
  ASSERT_TRUE(relay_.Request({{"op", "terminate"}}));
  EXPECT_TRUE(waitState({false, false}));
  EXPECT_EQ(cap_.Count("Engine:setWebsocketState:cloud websocket up false"), 1u);
  EXPECT_TRUE(waitState({true, false}));
}

TEST_F(EngineTest, EchoIsAnsweredByTheEngineAndReachesTheUserSession) {
  auto user = engine_->Connection();
  ASSERT_TRUE(relay_.Event("echo", R"({ "n" : 1 })"));
  auto reply = relay_.WaitTap("message", kDeadline);
  ASSERT_TRUE(reply);
  EXPECT_TRUE((*reply)["binary"].get<bool>());
  EXPECT_EQ(DecodeBase64((*reply)["base64"]), R"({"event":"echo","data":{"n":1}})");
  // The same message reaches the user session through the relay view.
  auto msg = user->NextReader();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data, R"({"event":"echo","data":{"n":1},"message":"","type":""})");
}

TEST_F(EngineTest, BadOrdersAreLoggedAndIgnored) {
  struct Case {
    std::string event, data, line;
  };
  const Case cases[] = {
      {"switch_transport", R"({"transport":"p2p"})",
       "Engine:switchTransport:switch to p2p: not connected"},
      {"switch_transport", R"({"transport":""})", "Engine:switchTransport:transport is empty"},
      {"switch_transport", "null", "Engine:switchTransport:transport is empty"},
      {"switch_transport", R"({"transport":"ws"})",
       "Engine:switchTransport:switch transport to current"},
      {"switch_transport", R"({"transport":"carrier"})",
       "Engine:switchTransport:unknown transport type: carrier"},
      {"switch_transport", "5", "Engine:handleCommand:unmarshal switch transport: "},
      {"switch_transport", R"({"transport":7})",
       "Engine:handleCommand:unmarshal switch transport: "},
      {"stop_p2p", "", "Engine:stopP2P:not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.data);
    size_t before = cap_.Count(c.line);
    event(c.event, c.data);
    EXPECT_EQ(cap_.Count(c.line), before + 1);
  }
  // The relay stays selected: a user write still reaches the relay.
  ASSERT_TRUE(engine_->Connection()->WriteMessage(MessageType::Text, "still relay"));
  auto tap = relay_.WaitTap("message", kDeadline);
  ASSERT_TRUE(tap);
  EXPECT_EQ(DecodeBase64((*tap)["base64"]), "still relay");

  // A user's binary frame (transmit audio) is not the engine's: handed on to the user session
  // with no line. A text that begins as an envelope and is none is logged.
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "{not json"}}));
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"base64", "AAECAwQFBgcICQoLDA0ODxAREhM="}}));
  handled();
  EXPECT_EQ(cap_.Count("Engine:handleCommand:unmarshal inter command: "), 1u);
  // The user session's view got every relay message; the binary one comes before the last echo.
  std::string last;
  while (last.size() != 20) {
    auto msg = engine_->Connection()->NextReader();
    ASSERT_TRUE(msg);
    last = msg->data;
  }
  EXPECT_EQ(last[19], '\x13');
}

TEST_F(EngineTest, SwitchesToThePeerAndBack) {
  auto user = engine_->Connection();
  auto peer = connectPeer();

  // Still the relay until the cloud switches.
  ASSERT_TRUE(user->WriteMessage(MessageType::Binary, "before switch"));
  auto tap = relay_.WaitTap("message", kDeadline);
  ASSERT_TRUE(tap);
  EXPECT_EQ(DecodeBase64((*tap)["base64"]), "before switch");

  // A user reader on the relay view goes on on the peer after the switch. The switch order
  // itself also reaches the view, so the reader is either woken by the interrupt while blocked
  // or already between reads; either way it reads on at once and gets the peer's message.
  std::atomic<bool> sawError{false};
  Watched<bool> readFromPeer(false);
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto msg = user->NextReader();
      if (!msg) {
        if (!common::Is(msg.error(), ErrInterrupted)) sawError = true;
        continue;
      }
      if (msg->data == "from peer") {
        readFromPeer.Set(true);
        return;
      }
    }
  });
  // Should the peer's message never arrive, closing the peer ends the reader's wait.
  struct ReleaseReader {
    std::jthread& reader;
    FakePeer& peer;
    ~ReleaseReader() {
      if (!reader.joinable()) return;
      reader.request_stop();
      (void)peer.Close();
    }
  } release{reader, *peer};
  // Handled once the echo after it is answered on the peer.
  event("switch_transport", R"({"transport":"p2p"})", peer.get());
  peer->Deliver("from peer");
  ASSERT_TRUE(readFromPeer.Await([](bool r) { return r; }));
  reader.join();
  EXPECT_FALSE(sawError);
  ASSERT_TRUE(user->WriteMessage(MessageType::Binary, "to peer"));
  ASSERT_EQ(peer->Written().size(), 2u);  // the echo that showed the switch, and this
  EXPECT_EQ(peer->Written()[1].data, "to peer");

  // While p2p is selected, the engine still acts on its own events from the relay: echo is
  // answered on the user link, the peer.
  ASSERT_TRUE(relay_.Event("echo", "[1, 2]"));
  ASSERT_TRUE(peer->AwaitWritten(
      [](const Message& m) { return m.data == R"({"event":"echo","data":[1,2]})"; }));
  event("switch_transport", R"({"transport":"p2p"})", peer.get());
  EXPECT_EQ(cap_.Count("Engine:switchTransport:switch transport to current"), 1u);

  // The session meter reaches the peer.
  engine_->ObservePong(1234);
  engine_->SubscribeStats(true);

  // stop_p2p while p2p is selected: back to a new relay view first, then the peer is closed.
  event("stop_p2p");
  ASSERT_TRUE(peer->AwaitCall("close"));
  auto calls = peer->Calls();
  EXPECT_EQ(calls.back(), "close");
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "pong 1234");
  EXPECT_EQ(calls[1], "stats on");
  EXPECT_EQ(calls[calls.size() - 2], "interrupt");
  ASSERT_TRUE(user->WriteMessage(MessageType::Binary, "back on relay"));
  tap = relay_.WaitTap("message", kDeadline);
  ASSERT_TRUE(tap);
  EXPECT_EQ(DecodeBase64((*tap)["base64"]), "back on relay");
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "relay again"}}));
  std::string read;
  while (read != "relay again") {  // the relay view also gets the echoes that came before
    auto msg = user->NextReader();
    ASSERT_TRUE(msg);
    read = msg->data;
  }

  const size_t noPeer = cap_.Count("Engine:SubscribeStats:no p2p connection");
  engine_->SubscribeStats(false);
  EXPECT_EQ(cap_.Count("Engine:SubscribeStats:no p2p connection"), noPeer + 1);
  event("stop_p2p");
  EXPECT_EQ(cap_.Count("Engine:stopP2P:not connected"), 1u);
}

TEST_F(EngineTest, FailedAttemptsAllowTheNext) {
  struct Case {
    common::Result<std::shared_ptr<FakePeer>> answer;
    std::string line;
  };
  const Case cases[] = {
      {common::Fail(common::Error("no ICE servers")),
       "Engine:tryConnectP2P:connect: no ICE servers"},
      {std::shared_ptr<FakePeer>(), "Engine:tryConnectP2P:connector returned no connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(beginAttempt());
    // Refused while the first one runs; answered only once refused, or the second request could
    // start an attempt of its own after the first ends.
    const int calls = connector_->Calls();
    event("start_p2p");
    ASSERT_EQ(connector_->Calls(), calls);
    connector_->Answer(c.answer);
    // The next attempt can begin only once this one's end was handled, and its line logged.
    ASSERT_TRUE(beginAttempt());
    EXPECT_EQ(cap_.Count(c.line), 1u);
    connector_->Answer(common::Fail(common::Error("next")));
  }
  auto peer = connectPeer();
  EXPECT_TRUE(peer->Calls().empty());
}

TEST_F(EngineTest, ShutdownOrderClosesTheSignalOnce) {
  EXPECT_FALSE(engine_->ShutdownChan().Done());
  event("vesk_down");
  EXPECT_TRUE(engine_->ShutdownChan().WaitFor(kDeadline));
  event("vesk_down");
  EXPECT_TRUE(engine_->ShutdownChan().Done());
}

TEST_F(EngineTest, OnlyTheFirst64EventsAreLogged) {
  // Sent at once, more of them than the site's limit passes in 10 s.
  const logs::Unlimited unlimited;
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(relay_.Event("pong"));
  // Handled in order: once the echo after them is handled, so are the 70 pongs.
  handled();
  EXPECT_EQ(cap_.Count("Engine:handleCommand:event \"pong\" from cloud"), 64u);
  EXPECT_EQ(cap_.Count("from cloud"), 64u);
}

// A user's command that passes the engine (the page's poll of vesk_info every 2 s) is the
// user's, at DEBUG, and leaves the 64 lines of the cloud's events to the cloud.
TEST_F(EngineTest, UserCommandsAreTheUsersAtDebug) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(relay_.Event("vesk_info"));
  ASSERT_TRUE(relay_.Event("peer-connected"));
  handled();
  EXPECT_EQ(cap_.Count("Engine:handleCommand:event \"vesk_info\" from user"), 10u);
  EXPECT_EQ(cap_.Count("\"vesk_info\" from cloud"), 0u);
  for (const std::string& line : cap_.Lines()) {
    if (line.find("from user") != std::string::npos) {
      EXPECT_NE(line.find("[DEBUG]"), std::string::npos) << line;
    }
    if (line.find("\"peer-connected\" from cloud") != std::string::npos) {
      EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(cap_.Count("\"peer-connected\" from cloud"), 1u);
}

TEST_F(EngineTest, AFloodOfBadMessagesLeavesAFewLinesAndTheCountLeftOut) {
  const std::string line = "Engine:handleCommand:unmarshal inter command: ";
  ASSERT_TRUE(relay_.Request({{"op", "flood"}, {"count", 5000}, {"text", "{x"}}));
  // Handled in order: once a stop_p2p after the flood is handled, so is what came before it.
  // The engine's queue may be full when one arrives, so it is sent again until one is.
  bool handled = false;
  for (int tries = 0; tries < 30 && !handled; ++tries) {
    ASSERT_TRUE(relay_.Event("stop_p2p"));
    handled = cap_.AwaitCount("Engine:stopP2P:not connected", 1, 1s);
  }
  ASSERT_TRUE(handled);
  logClock_.Advance(10s);
  const auto site = cap_.AtSiteOf(line);
  EXPECT_GT(site.leftOut, 0u);
  EXPECT_EQ(site.written, 36u);  // a count comes only once the budget is spent
}

// Floods of orders the engine refuses, each as fast as the relay carries them: every site
// leaves at most 36 lines in 10 s and the count of the rest.
TEST_F(EngineTest, FloodsOfRefusedOrdersLeaveAFewLinesPerSite) {
  struct Case {
    std::string event;
    nlohmann::json data;
    std::string line;
  };
  const std::string current = "Engine:switchTransport:switch transport to current";
  const std::string noPeer = "Engine:switchTransport:switch to p2p: not connected";
  const Case cases[] = {
      {"start_p2p", nullptr, std::string(kRefused)},
      {"stop_p2p", nullptr, "Engine:stopP2P:not connected"},
      {"switch_transport", {{"transport", "ws"}}, current},
      {"switch_transport", {{"transport", "p2p"}}, noPeer},
      {"switch_transport",
       {{"transport", "carrier"}},
       "Engine:switchTransport:unknown transport type: carrier"},
  };
  // The first start_p2p begins an attempt that waits; every later one is refused.
  ASSERT_TRUE(beginAttempt());
  constexpr int kFlood = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    cap_.Clear();
    ASSERT_TRUE(
        relay_.Request({{"op", "flood"}, {"count", kFlood}, {"event", c.event}, {"data", c.data}}));
    // The relay sends in order: once an echo after the flood is answered, the flood was handled.
    // The engine's queue may be full when one arrives, so it is sent again until one is.
    bool drained = false;
    for (int tries = 0; tries < 30 && !drained; ++tries) {
      const std::string data = "[" + std::to_string(++echoes_) + "]";
      ASSERT_TRUE(relay_.Event("echo", data));
      const std::string reply = R"({"event":"echo","data":)" + data + "}";
      for (;;) {
        auto tap = relay_.WaitTap("message", 1s);
        if (!tap) break;
        if (DecodeBase64((*tap)["base64"]) == reply) {
          drained = true;
          break;
        }
      }
    }
    ASSERT_TRUE(drained);
    logClock_.Advance(10s);
    const auto site = cap_.AtSiteOf(c.line);
    EXPECT_GT(site.written, 0u);
    EXPECT_LE(site.written, 36u);
    EXPECT_GT(site.leftOut, 0u);
  }
  connector_->Answer(common::Fail(common::Error("refused")));
}

TEST_F(EngineTest, StopSelectsNothingAndClosesEverything) {
  auto user = engine_->Connection();
  auto peer = connectPeer();
  EXPECT_TRUE(common::Is(engine_->Start(common::Context()).error(), ErrAlreadyStarted));
  engine_->Stop();
  EXPECT_EQ(peer->Calls().back(), "close");
  auto st = user->WriteMessage(MessageType::Text, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrNoConnection));
  EXPECT_TRUE(common::Is(user->NextReader().error(), ErrNoConnection));
  EXPECT_EQ(cap_.Count("Engine:listenWebsocket:end"), 1u);
  engine_->Stop();
  EXPECT_EQ(engine_->Connection(), user);
}

TEST_F(EngineTest, PeerThatArrivesAfterStopIsClosed) {
  auto late = std::make_shared<FakePeer>();
  connector_->peerOnCancel_ = late;
  int calls = connector_->Calls();
  ASSERT_TRUE(relay_.Event("start_p2p"));
  ASSERT_TRUE(connector_->AwaitCalls(calls + 1));
  engine_->Stop();
  ASSERT_FALSE(late->Calls().empty());
  EXPECT_EQ(late->Calls().back(), "close");
}

}  // namespace
}  // namespace vesk::client::connection
