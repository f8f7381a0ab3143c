#include "vesk/internal/webRTC/wait_dialer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "common/testing.hpp"
#include "vesk/internal/webRTC/test_support.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::webRTC {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::NodePeer;

std::string envelope(const std::string& event, const json& data) {
  return json{{"event", event}, {"data", data}, {"message", ""}, {"type", ""}}.dump();
}

// The relay between the dialer and a Node offerer, in process: the offerer's offer and candidates
// become relay envelopes for the dialer, the dialer's envelopes become the offerer's orders.
// Candidates both ways can be held back until Release, so a test decides when ICE may start.
class BridgeRelay final : public SignalChannel {
 public:
  explicit BridgeRelay(NodePeer* peer = nullptr) : peer_(peer) {
    if (peer_) pump_ = std::jthread([this](std::stop_token st) { pump(st); });
  }
  ~BridgeRelay() override {
    pump_.request_stop();
    if (pump_.joinable()) pump_.join();
  }

  common::Status Receive(std::shared_ptr<Queue> queue) override {
    if (!queue) return common::Fail("nil queue");
    std::lock_guard lock(mu_);
    queue_ = std::move(queue);
    return {};
  }
  void StopReceiving(const std::shared_ptr<Queue>&) override {
    std::lock_guard lock(mu_);
    queue_.reset();
  }
  common::Status WriteMessage(std::string_view bytes) override {
    json m = json::parse(bytes, nullptr, false);
    ++written;
    if (m.is_discarded()) return {};
    writtenEvents.TrySend(m);
    if (!peer_) return {};
    if (m["event"] == "sdp") {
      json desc = m["data"]["sessionDescription"];
      bool hold;
      {
        std::lock_guard lock(mu_);
        hold = hold_;
      }
      if (hold) {
        // The candidates gathered so far ride in the answer too; held, they go separately later.
        std::string sdp = desc["sdp"];
        desc["sdp"] = std::regex_replace(sdp, std::regex("a=candidate:[^\r\n]*\r\n"), "");
      }
      peer_->Send({{"kind", "answer"}, {"sdp", desc}});
      answeredAt.Set(std::chrono::steady_clock::now());
    } else if (m["event"] == "ice-candidate") {
      std::lock_guard lock(mu_);
      json order{{"kind", "candidate"}, {"candidate", m["data"]["iceCandidate"]}};
      if (hold_) {
        heldToPeer_.push_back(order);
      } else {
        peer_->Send(order);
      }
    }
    return {};
  }

  void Inject(const std::string& text) {
    std::lock_guard lock(mu_);
    if (queue_) (void)queue_->TrySend(std::make_shared<const std::string>(text));
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    for (auto& o : heldToPeer_) peer_->Send(o);
    heldToPeer_.clear();
    for (auto& t : heldToVesk_) {
      if (queue_) (void)queue_->TrySend(std::make_shared<const std::string>(t));
    }
    heldToVesk_.clear();
  }

  std::atomic<int> written{0};
  common::Chan<json> writtenEvents{1024};
  common::testing::Watched<std::optional<std::chrono::steady_clock::time_point>> answeredAt;
  common::testing::Watched<bool> offered{false};

  // A browser takes longer to start than the dialer waits for the offer: tests let it offer first.
  bool WaitOffered(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return offered.Await([](bool o) { return o; }, limit);
  }

 private:
  void pump(std::stop_token st) {
    while (!st.stop_requested()) {
      if (auto offer = peer_->Next("offer", 50ms)) {
        json desc = (*offer)["sdp"];
        std::lock_guard lock(mu_);
        if (hold_) {
          // Candidates inside the offer are held as well: sent separately on Release.
          std::string sdp = desc["sdp"];
          std::smatch m;
          std::regex line("a=(candidate:[^\r\n]*)\r\n");
          for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), line);
               it != std::sregex_iterator(); ++it) {
            heldToVesk_.push_back(envelope("ice-candidate", {{"iceCandidate",
                                                              {{"candidate", (*it)[1].str()},
                                                               {"sdpMid", "0"},
                                                               {"sdpMLineIndex", 0},
                                                               {"usernameFragment", nullptr}}}}));
          }
          desc["sdp"] = std::regex_replace(sdp, line, "");
        }
        if (queue_)
          (void)queue_->TrySend(
              std::make_shared<const std::string>(envelope("sdp", {{"sessionDescription", desc}})));
        offered.Set(true);
      }
      for (auto& c : peer_->Drain("candidate")) {
        std::string text = envelope("ice-candidate", {{"iceCandidate", c["candidate"]}});
        std::lock_guard lock(mu_);
        if (hold_) {
          heldToVesk_.push_back(text);
        } else if (queue_) {
          (void)queue_->TrySend(std::make_shared<const std::string>(text));
        }
      }
    }
  }

  NodePeer* peer_;
  std::mutex mu_;  // guards: queue_, hold_, held*
  std::shared_ptr<Queue> queue_;
  bool hold_ = false;
  std::vector<json> heldToPeer_;
  std::vector<std::string> heldToVesk_;
  std::jthread pump_;
};

class WaitDialerTest : public ::testing::Test {
 protected:
  common::testing::ThreadsEnd threads_;
  void SetUp() override {
    ASSERT_EQ(testing::EnterLoopbackNamespace(), "")
        << "the WebRTC tests need a private network namespace";
  }
  static WaitDialer::Config fast() {
    WaitDialer::Config c;
    c.loopbackOnly = true;
    c.offerWait = 2s;     // the tests with a real offerer wait for its offer first
    c.channelWait = 30s;  // a loaded machine may take long; the wait itself has its own test
    c.conn.pingInterval = 100ms;
    c.conn.statsInterval = 100ms;
    return c;
  }
  const std::vector<IceServer> stun{{"127.0.0.1", 3478, "", "", "STUN"}};
};

TEST_F(WaitDialerTest, BuildsAndLogsIceServerEntries) {
  struct Case {
    IceServer server;
    std::string line;
  };
  for (const Case& c : {Case{{"h", 3478, "", "", "STUN"},
                             "NewWaitDialer:ice server [stun:h:3478], with credentials false"},
                        Case{{"h", 3478, "u", "secret-pw", "TURN"},
                             "NewWaitDialer:ice server [turn:h:3478], with credentials true"}}) {
    SCOPED_TRACE(c.line);
    logs::Capture cap;
    BridgeRelay relay;
    WaitDialer dialer(relay, {c.server}, fast());
    EXPECT_EQ(cap.Messages("NewWaitDialer"), std::vector<std::string>{c.line});
    EXPECT_EQ(cap.Count("secret-pw"), 0u);
    IceServerConfig entry = IceServerEntry(c.server);
    EXPECT_EQ(entry.username, c.server.username);
    EXPECT_EQ(entry.credential, c.server.password);
  }
}

TEST_F(WaitDialerTest, NoIceServersFailsAtOnceAndSendsNothing) {
  BridgeRelay relay;
  WaitDialer dialer(relay, {}, fast());
  auto got = dialer.ConnectPeer(common::Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(common::Is(got.error(), ErrNoIceServers));
  EXPECT_EQ(relay.written.load(), 0);
}

TEST_F(WaitDialerTest, AnOfferThatDoesNotDecodeLeadsToNoOffer) {
  logs::Capture cap;
  BridgeRelay relay;
  // The real waits: this is the one test that keeps them.
  WaitDialer dialer(relay, stun, WaitDialer::Config{});
  relay.Inject(envelope("sdp", {{"sessionDescription", 5}}));
  relay.Inject("{not json");
  // A user's transmit frame, which no one decodes here: no line.
  relay.Inject(std::string("\x02\x00\x00\x03", 4) + std::string(40, '\x7f'));
  auto started = std::chrono::steady_clock::now();
  auto got = dialer.ConnectPeer(common::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no offer from the client in 2s");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(cap.Count("unmarshal sdp err"), 1u);
  EXPECT_EQ(cap.Count("unmarshal inter cmd err"), 1u);
  EXPECT_EQ(relay.written.load(), 0);
}

// Only signalling waits for an attempt, within a bound in bytes, and what an attempt leaves
// unread goes with it: the next attempt never answers a stale offer.
TEST_F(WaitDialerTest, OnlySignallingWaitsBoundedAndAnAttemptsLeftoversAreDropped) {
  logs::Capture cap;
  BridgeRelay relay;
  WaitDialer::Config c = fast();
  c.offerWait = 200ms;
  WaitDialer dialer(relay, stun, c);
  auto offer = [](const std::string& sdp) {
    return envelope("sdp", {{"sessionDescription", {{"type", "offer"}, {"sdp", sdp}}}});
  };
  const std::string full = "WaitDialer:handleMessages:signalling is full, dropping sdp";
  // User traffic over the relay, longer than any signalling: dropped unread.
  relay.Inject(std::string(kSignalBytes + 1, 'x'));
  relay.Inject(offer("first"));
  relay.Inject(offer("stale"));
  ASSERT_TRUE(cap.AwaitCount("WaitDialer:handleMessages:created command sdp", 2));
  auto first = dialer.ConnectPeer(common::Context());
  ASSERT_FALSE(first);
  EXPECT_EQ(cap.Count("set remote description err"), 1u);
  auto next = dialer.ConnectPeer(common::Context());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "no offer from the client in 200ms");
  EXPECT_EQ(cap.Count("WaitDialer:waitSdpCommand:offer received"), 1u);
  EXPECT_EQ(cap.Count("unmarshal inter cmd err"), 0u);

  // What waits is bounded in bytes.
  const std::string big(kSignalBytes / 2 + 1, 'v');
  relay.Inject(offer(big));
  relay.Inject(offer(big));
  ASSERT_TRUE(cap.AwaitCount(full, 1));
  EXPECT_EQ(cap.Count("WaitDialer:handleMessages:created command sdp"), 4u);
  EXPECT_FALSE(dialer.ConnectPeer(common::Context()));
  EXPECT_EQ(cap.Count("WaitDialer:waitSdpCommand:offer received"), 2u);
  // The room comes back as the records are taken.
  relay.Inject(offer(big));
  ASSERT_TRUE(cap.AwaitCount("WaitDialer:handleMessages:created command sdp", 5));
  EXPECT_FALSE(dialer.ConnectPeer(common::Context()));
  EXPECT_EQ(cap.Count("WaitDialer:waitSdpCommand:offer received"), 3u);
  EXPECT_EQ(cap.Count(full), 1u);
}

class RealOfferer : public WaitDialerTest, public ::testing::WithParamInterface<std::string> {};
INSTANTIATE_TEST_SUITE_P(Offerers, RealOfferer, ::testing::Values("offerer", "chromium_offerer"));

TEST_P(RealOfferer, AnswersAndCarriesTheUserLink) {
  logs::Capture cap;
  NodePeer peer(json{{"echo", true}},
                testing::SourceDir() + "/tools/webrtc/" + GetParam() + ".mjs");
  BridgeRelay relay(&peer);
  WaitDialer dialer(relay, stun, fast());
  // A candidate before the offer goes nowhere.
  const std::string early = "candidate:9 1 udp 1 127.0.0.9 9 typ host";
  relay.Inject(envelope("ice-candidate", {{"iceCandidate",
                                           {{"candidate", early},
                                            {"sdpMid", "0"},
                                            {"sdpMLineIndex", 0},
                                            {"usernameFragment", nullptr}}}}));

  ASSERT_TRUE(relay.WaitOffered());
  auto started = std::chrono::steady_clock::now();
  auto got = dialer.ConnectPeer(common::Context());
  ASSERT_TRUE(got) << got.error().Message();
  std::shared_ptr<Conn> conn = *got;
  ASSERT_TRUE(conn->AwaitDataChannel(common::testing::kDeadline));
  std::printf("%s: offer to open through the dialer %lld ms\n", GetParam().c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_EQ(cap.Count("WaitDialer:waitSdpCommand:offer received"), 1u);
  EXPECT_EQ(cap.Count("WaitDialer:StartP2PConnection:answer sent"), 1u);
  EXPECT_EQ(cap.Count(early), 0u);
  EXPECT_GE(cap.Count("ICE Connection State has changed: connected"), 1u);
  EXPECT_GE(cap.Count("WaitDialer:StartP2PConnection:local candidate candidate:"), 1u);

  // Text and binary, every byte value, cross both ways intact (the peer echoes).
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  ASSERT_TRUE(conn->WriteMessage(client::MessageType::Binary, binary));
  ASSERT_TRUE(conn->WriteMessage(client::MessageType::Text, R"({"event":"hello"})"));
  std::vector<std::string> back;
  while (back.size() < 2) {
    auto m = conn->NextReader();
    ASSERT_TRUE(m) << m.error().Message();
    if (m->data.find("\"ping\"") != std::string::npos) continue;
    back.push_back(m->data);
  }
  EXPECT_EQ(back[0], binary);
  EXPECT_EQ(back[1], R"({"event":"hello"})");

  // Pings come as the literal text, and statistics once subscribed.
  conn->SubscribeStats(true);
  const std::regex pingText(R"(\{"event":"ping", "data":\{"timestamp":[0-9]{13}\}\})");
  bool sawPing = false;
  bool sawStats = false;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!(sawPing && sawStats) && std::chrono::steady_clock::now() < deadline) {
    auto m = peer.Next("message", 1s);
    if (!m) continue;
    std::string text = testing::Unbase64((*m)["data"].get<std::string>());
    if (text.find("\"ping\"") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(text, pingText)) << text;
      EXPECT_EQ((*m)["binary"], false);
      sawPing = true;
    }
    if (text.rfind("{\"event\":\"p2p_stats\"", 0) == 0) {
      json s = json::parse(text);
      EXPECT_EQ(s["data"]["localCandidate"], "host");
      // Found by the checks before its signalling arrived, a host candidate is peer-reflexive.
      EXPECT_TRUE(s["data"]["remoteCandidate"] == "host" || s["data"]["remoteCandidate"] == "prflx")
          << text;
      // Both sides gather TCP candidates as well; when the UDP checks are slow (a loaded machine)
      // the agents may nominate a TCP pair first.
      EXPECT_TRUE(s["data"]["protocol"] == "udp" || s["data"]["protocol"] == "tcp") << text;
      sawStats = true;
    }
  }
  EXPECT_TRUE(sawPing);
  EXPECT_TRUE(sawStats);

  // A second channel that opens replaces the first: writes now go to it.
  peer.Send({{"kind", "channel"}, {"label", "second"}});
  bool onSecond = false;
  deadline = std::chrono::steady_clock::now() + 15s;
  while (!onSecond && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(conn->WriteMessage(client::MessageType::Text, R"({"event":"which"})"));
    for (auto& m : peer.Drain("message")) {
      if (testing::Unbase64(m["data"].get<std::string>()) == R"({"event":"which"})")
        onSecond |= m["label"] == "second";
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(onSecond);
  EXPECT_EQ(cap.Count("Data channel was opened"), 2u);

  // A type that is neither text nor binary.
  auto bad = conn->WriteMessage(static_cast<client::MessageType>(3), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid message type 3");

  // Interrupt wakes the reader once; Close ends input; a second Close does nothing.
  conn->Interrupt();
  auto r = conn->NextReader();
  ASSERT_FALSE(r);
  EXPECT_TRUE(common::Is(r.error(), client::ErrInterrupted));
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Close());
  for (;;) {
    auto after = conn->NextReader();
    if (after) continue;  // a message still waiting may come first
    EXPECT_TRUE(common::Is(after.error(), ErrEOF));
    break;
  }
}

TEST_F(WaitDialerTest, AUserReachableOnlyThroughTurnGetsARelayedLink) {
  testing::TurnServer turn("vesk", "turn-secret");
  const std::string url = "turn:127.0.0.1:" + std::to_string(turn.Port());
  for (const char* script : {"offerer.mjs", "chromium_offerer.mjs"}) {
    SCOPED_TRACE(script);
    logs::Capture cap;
    struct Dump {
      logs::Capture& cap;
      ~Dump() {
        if (::testing::Test::HasFailure()) {
          for (auto& l : cap.Lines()) std::printf("%s\n", l.c_str());
        }
      }
    } dump{cap};
    NodePeer peer(
        json{{"echo", true},
             {"relayOnly", true},
             {"iceServers",
              json::array({{{"urls", url}, {"username", "vesk"}, {"credential", "turn-secret"}}})}},
        testing::SourceDir() + "/tools/webrtc/" + script);
    BridgeRelay relay(&peer);
    WaitDialer dialer(relay, {{"127.0.0.1", turn.Port(), "vesk", "turn-secret", "TURN"}}, fast());
    ASSERT_TRUE(relay.WaitOffered());
    auto got = dialer.ConnectPeer(common::Context());
    ASSERT_TRUE(got) << got.error().Message();
    std::shared_ptr<Conn> conn = *got;
    ASSERT_TRUE(conn->AwaitDataChannel(common::testing::kDeadline));
    conn->SubscribeStats(true);
    bool relayed = false;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!relayed && std::chrono::steady_clock::now() < deadline) {
      auto m = peer.Next("message", 1s);
      if (!m) continue;
      std::string text = testing::Unbase64((*m)["data"].get<std::string>());
      if (text.rfind("{\"event\":\"p2p_stats\"", 0) != 0) continue;
      json s = json::parse(text);
      // The offerer can only send through its TURN allocation. When its checks arrive before
      // its relay candidate does, the library knows that address only as peer-reflexive.
      relayed = s["data"]["remoteCandidate"] == "relay" || s["data"]["remoteCandidate"] == "prflx";
    }
    EXPECT_TRUE(relayed) << "no p2p_stats with a relayed remote candidate";
    ASSERT_TRUE(conn->WriteMessage(client::MessageType::Binary, std::string(1000, '\x01')));
    for (;;) {
      auto back = conn->NextReader();
      ASSERT_TRUE(back) << back.error().Message();
      if (back->data == std::string(1000, '\x01')) break;
    }
    EXPECT_TRUE(conn->Close());
  }
}

TEST_F(WaitDialerTest, TheChannelWaitStartsAgainWhenIceConnects) {
  // A tampered fingerprint: ICE connects, DTLS never does, so no channel ever comes. Candidates
  // are held for `hold` after the answer, so ICE connects only then.
  logs::Capture cap;
  NodePeer peer(json{{"tamperFingerprint", true}});
  BridgeRelay relay(&peer);
  relay.Hold();
  WaitDialer::Config config = fast();
  // ICE must connect within the wait after the candidates are released, even on a loaded machine.
  config.channelWait = 4s;
  const auto hold = 1s;
  WaitDialer dialer(relay, stun, config);
  // Ends by itself when the dialer never answers, so a failed assertion cannot hang the test.
  std::jthread release([&] {
    if (!relay.answeredAt.Await([](const auto& at) { return at.has_value(); })) return;
    std::this_thread::sleep_until(*relay.answeredAt.Get() + hold);
    relay.Release();
  });
  ASSERT_TRUE(relay.WaitOffered());
  auto got = dialer.ConnectPeer(common::Context());
  auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no data channel in 4s after the answer");
  EXPECT_GE(cap.Count("ICE Connection State has changed: connected"), 1u);
  // Without the restart the wait would end 4 s after the answer.
  ASSERT_TRUE(relay.answeredAt.Get());
  EXPECT_GE(ended - *relay.answeredAt.Get(), hold + config.channelWait - 50ms);
  EXPECT_EQ(cap.Count("Data channel was opened"), 0u);
  // The candidates that came after the answer were added.
  EXPECT_GE(cap.Count("WaitDialer:StartP2PConnection:remote candidate candidate:"), 1u);
  if (HasFailure()) {
    for (auto& l : cap.Lines()) std::printf("%s\n", l.c_str());
  }
}

}  // namespace
}  // namespace vesk::webRTC
