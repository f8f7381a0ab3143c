#include "vesk/internal/client/connection/connection_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tools/relay/relay.hpp"
#include "vesk/internal/client/interrupt.hpp"
#include "vesk/pkg/bcClient/client.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::client::connection {
namespace {

using namespace std::chrono_literals;
using tools::relay::DecodeBase64;
using tools::relay::Relay;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The peer connection as the engine sees it: an inbox, an interrupter, recorded writes and the
// order of the engine's calls.
class FakePeer final : public Connection, public dataHandler::SessionMeter {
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
    std::lock_guard lock(mu_);
    written_.push_back(Message{type, std::string(data)});
    return common::Ok();
  }
  void ObservePong(int64_t ms) override { record("pong " + std::to_string(ms)); }
  void SubscribeStats(bool on) override { record(on ? "stats on" : "stats off"); }

  void Deliver(std::string text) {
    (void)inbox_.TrySend(Message{MessageType::Text, std::move(text)});
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::vector<Message> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  Interrupter interrupter_;
  common::Chan<Message> inbox_{16};
  std::mutex mu_;  // guards: calls_, written_
  std::vector<std::string> calls_;
  std::vector<Message> written_;
};

// Each Connect waits for the test's answer (or for its context to end).
class FakeConnector final : public P2PConnector {
 public:
  common::Result<std::shared_ptr<Connection>> Connect(const common::Context& ctx) override {
    calls_++;
    auto answer = answers_.Recv(ctx);
    if (!answer) {
      if (peerOnCancel_) return std::shared_ptr<Connection>(peerOnCancel_);
      return common::Fail(answer.error());
    }
    return *answer;
  }
  void Answer(common::Result<std::shared_ptr<Connection>> answer) {
    ASSERT_TRUE(answers_.TrySend(std::move(answer)));
  }
  int Calls() const { return calls_; }
  // Returned when the attempt is canceled, as a dialer that finished just then would.
  std::shared_ptr<FakePeer> peerOnCancel_;

 private:
  std::atomic<int> calls_{0};
  common::Chan<common::Result<std::shared_ptr<Connection>>> answers_{4};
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
    ASSERT_TRUE(relay_.WaitConnected(5s));
    ASSERT_TRUE(waitState({true, false}));
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
    if (cloud_) (void)cloud_->Close();
  }

  // Waits until the feed shows want (the feed keeps only the newest value).
  bool waitState(State want) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto [ctx, cancel] = common::WithTimeout(common::Context(), 100ms);
      auto s = engine_->States().Recv(ctx);
      cancel();
      if (s && *s == want) return true;
    }
    return false;
  }
  // Sends an event and waits until the engine has logged its handling line.
  void event(const std::string& name, const std::string& data = "") {
    size_t before = cap_.Count("from cloud");
    ASSERT_TRUE(relay_.Event(name, data));
    ASSERT_TRUE(eventually([&] { return cap_.Count("from cloud") > before; }));
  }
  // Waits for a log line that contains needle.
  bool logged(std::string_view needle, size_t times = 1) {
    return eventually([&] { return cap_.Count(needle) >= times; });
  }
  // Sends start_p2p until the connector is called: an attempt that just ended may still hold
  // its flag for a moment after its last log line. Each request is sent only once the one
  // before it was refused, so none is left over to start an attempt later.
  bool beginAttempt() {
    int calls = connector_->Calls();
    for (int tries = 0; tries < 50; ++tries) {
      size_t refusals = cap_.Count(kRefused);
      if (!relay_.Event("start_p2p")) return false;
      if (!eventually(
              [&] { return connector_->Calls() > calls || cap_.Count(kRefused) > refusals; }))
        return false;
      if (connector_->Calls() > calls) return true;
    }
    return false;
  }
  // Connects a peer through start_p2p; the relay stays selected.
  std::shared_ptr<FakePeer> connectPeer() {
    auto peer = std::make_shared<FakePeer>();
    EXPECT_TRUE(beginAttempt());
    connector_->Answer(std::shared_ptr<Connection>(peer));
    // The engine holds the peer once the session meter reaches it; the probe is then forgotten.
    EXPECT_TRUE(eventually([&] {
      engine_->SubscribeStats(false);
      auto calls = peer->Calls();
      return std::find(calls.begin(), calls.end(), "stats off") != calls.end();
    }));
    peer->ClearCalls();
    // A later start_p2p is refused because a peer exists.
    size_t refused = cap_.Count(kRefused);
    EXPECT_TRUE(relay_.Event("start_p2p"));
    EXPECT_TRUE(logged(kRefused, refused + 1));
    return peer;
  }

  logs::Capture cap_;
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
    event(c.event);
    EXPECT_TRUE(waitState({true, c.peer}));
  }
  // Other events change nothing and publish nothing.
  event("unknown-event");
  EXPECT_FALSE(engine_->States().TryRecv());
  // A relay drop clears the peer, even right after peer-connected.
  event("peer-connected");
  ASSERT_TRUE(waitState({true, true}));
  ASSERT_TRUE(relay_.Request({{"op", "terminate"}}));
  EXPECT_TRUE(waitState({false, false}));
  EXPECT_TRUE(logged("Engine:setWebsocketState:cloud websocket up false"));
  EXPECT_TRUE(waitState({true, false}));
}

TEST_F(EngineTest, EchoIsAnsweredByTheEngineAndReachesTheUserSession) {
  auto user = engine_->Connection();
  event("echo", R"({ "n" : 1 })");
  auto reply = relay_.WaitTap("message", 5s);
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
    EXPECT_TRUE(logged(c.line, before + 1));
  }
  // The relay stays selected: a user write still reaches the relay.
  ASSERT_TRUE(engine_->Connection()->WriteMessage(MessageType::Text, "still relay"));
  auto tap = relay_.WaitTap("message", 5s);
  ASSERT_TRUE(tap);
  EXPECT_EQ(DecodeBase64((*tap)["base64"]), "still relay");

  // Messages that are not envelopes are logged by the engine and handed on to the user session.
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"base64", "AAECAwQFBgcICQoLDA0ODxAREhM="}}));
  EXPECT_TRUE(logged("Engine:handleCommand:unmarshal inter command: "));
  // The user session's view got every relay message; the binary one comes last.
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
  EXPECT_TRUE(logged(kRefused));

  // Still the relay until the cloud switches.
  ASSERT_TRUE(user->WriteMessage(MessageType::Binary, "before switch"));
  auto tap = relay_.WaitTap("message", 5s);
  ASSERT_TRUE(tap);
  EXPECT_EQ(DecodeBase64((*tap)["base64"]), "before switch");

  // A user reader on the relay view goes on on the peer after the switch. The switch order
  // itself also reaches the view, so the reader is either woken by the interrupt while blocked
  // or already between reads; either way it reads on at once and gets the peer's message.
  std::atomic<bool> sawError{false}, readFromPeer{false};
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto msg = user->NextReader();
      if (!msg) {
        if (!common::Is(msg.error(), ErrInterrupted)) sawError = true;
        continue;
      }
      if (msg->data == "from peer") {
        readFromPeer = true;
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
  event("switch_transport", R"({"transport":"p2p"})");
  ASSERT_TRUE(eventually([&] {
    peer->Deliver("from peer");
    return eventually([&] { return readFromPeer.load(); }, 100ms);
  }));
  reader.join();
  EXPECT_FALSE(sawError);
  ASSERT_TRUE(user->WriteMessage(MessageType::Binary, "to peer"));
  ASSERT_EQ(peer->Written().size(), 1u);
  EXPECT_EQ(peer->Written()[0].data, "to peer");

  // While p2p is selected, the engine still acts on its own events from the relay: echo is
  // answered on the user link, the peer.
  event("echo", "[1, 2]");
  ASSERT_TRUE(eventually([&] { return peer->Written().size() == 2; }));
  EXPECT_EQ(peer->Written()[1].data, R"({"event":"echo","data":[1,2]})");
  event("switch_transport", R"({"transport":"p2p"})");
  EXPECT_TRUE(logged("Engine:switchTransport:switch transport to current"));

  // The session meter reaches the peer.
  engine_->ObservePong(1234);
  engine_->SubscribeStats(true);

  // stop_p2p while p2p is selected: back to a new relay view first, then the peer is closed.
  event("stop_p2p");
  ASSERT_TRUE(eventually([&] {
    auto calls = peer->Calls();
    return !calls.empty() && calls.back() == "close";
  }));
  auto calls = peer->Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "pong 1234");
  EXPECT_EQ(calls[1], "stats on");
  EXPECT_EQ(calls[calls.size() - 2], "interrupt");
  ASSERT_TRUE(user->WriteMessage(MessageType::Binary, "back on relay"));
  tap = relay_.WaitTap("message", 5s);
  ASSERT_TRUE(tap);
  EXPECT_EQ(DecodeBase64((*tap)["base64"]), "back on relay");
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "relay again"}}));
  auto msg = user->NextReader();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data, "relay again");

  const size_t noPeer = cap_.Count("Engine:SubscribeStats:no p2p connection");
  engine_->SubscribeStats(false);
  EXPECT_TRUE(logged("Engine:SubscribeStats:no p2p connection", noPeer + 1));
  event("stop_p2p");
  EXPECT_TRUE(logged("Engine:stopP2P:not connected"));
}

TEST_F(EngineTest, FailedAttemptsAllowTheNext) {
  struct Case {
    common::Result<std::shared_ptr<Connection>> answer;
    std::string line;
  };
  const Case cases[] = {
      {common::Fail(common::Error("no ICE servers")),
       "Engine:tryConnectP2P:connect: no ICE servers"},
      {std::shared_ptr<Connection>(), "Engine:tryConnectP2P:connector returned no connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(beginAttempt());
    // Refused while the first one runs; answered only once refused, or the second request could
    // start an attempt of its own after the first ends.
    size_t before = cap_.Count(kRefused);
    event("start_p2p");
    ASSERT_TRUE(logged(kRefused, before + 1));
    connector_->Answer(c.answer);
    EXPECT_TRUE(logged(c.line));
  }
  auto peer = connectPeer();
  EXPECT_TRUE(peer->Calls().empty());
}

TEST_F(EngineTest, ShutdownOrderClosesTheSignalOnce) {
  EXPECT_FALSE(engine_->ShutdownChan().Done());
  event("vesk_down");
  EXPECT_TRUE(engine_->ShutdownChan().WaitFor(5s));
  event("vesk_down");
  EXPECT_TRUE(engine_->ShutdownChan().Done());
}

TEST_F(EngineTest, OnlyTheFirst64EventsAreLogged) {
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(relay_.Event("pong"));
  // Handled in order: once the stop_p2p after them is handled, so are the 70 pongs.
  ASSERT_TRUE(relay_.Event("stop_p2p"));
  ASSERT_TRUE(logged("Engine:stopP2P:not connected"));
  EXPECT_EQ(cap_.Count("Engine:handleCommand:event \"pong\" from cloud"), 64u);
  EXPECT_EQ(cap_.Count("from cloud"), 64u);
}

TEST_F(EngineTest, AFloodOfBadMessagesLeavesAFewLinesAndTheCountLeftOut) {
  const std::string line = "Engine:handleCommand:unmarshal inter command: ";
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay_.Request({{"op", "flood"}, {"count", 5000}}));
  // Handled in order: once a stop_p2p after the flood is handled, so is what came before it.
  // The engine's queue may be full when one arrives, so it is sent again until one is.
  bool handled = false;
  for (int tries = 0; tries < 30 && !handled; ++tries) {
    ASSERT_TRUE(relay_.Event("stop_p2p"));
    handled = eventually([&] { return cap_.Count("Engine:stopP2P:not connected") > 0; }, 1s);
  }
  ASSERT_TRUE(handled);
  ASSERT_TRUE(logged("more lines like this left out"));
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count() +
      1;
  auto failures = cap_.Messages(line);
  size_t reported = 0;
  for (const auto& m : failures) {
    if (m.ends_with(" more lines like this left out")) {
      reported += std::stoul(m.substr(line.size()));
    }
  }
  EXPECT_GT(reported, 0u);
  EXPECT_LE(failures.size(), static_cast<size_t>(2 * logs::kLinesPerSecond * seconds))
      << failures.size() << " lines in " << seconds << " s";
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
  EXPECT_TRUE(logged("Engine:listenWebsocket:end"));
  engine_->Stop();
  EXPECT_EQ(engine_->Connection(), user);
}

TEST_F(EngineTest, PeerThatArrivesAfterStopIsClosed) {
  auto late = std::make_shared<FakePeer>();
  connector_->peerOnCancel_ = late;
  int calls = connector_->Calls();
  event("start_p2p");
  ASSERT_TRUE(eventually([&] { return connector_->Calls() == calls + 1; }));
  engine_->Stop();
  ASSERT_FALSE(late->Calls().empty());
  EXPECT_EQ(late->Calls().back(), "close");
}

}  // namespace
}  // namespace vesk::client::connection
