/*
 * Runs PeerConnection as the answering side against a real offerer in a child process, using only
 * loopback addresses. A test starts a NodePeer, wires an Answerer to it and calls Answer() for the
 * description exchange, then usually WaitOpen(), which feeds in remote candidates while it waits
 * for the data channel. Connection callbacks put their events on queues, and the test thread reads
 * those with time limits. The tests cover the working path, the message size limit, a wrong
 * certificate fingerprint and malformed signalling.
 */
#include "vesk/internal/webRTC/peer_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "common/chan.hpp"
#include "common/testing.hpp"
#include "vesk/internal/webRTC/test_support.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::webRTC {
namespace {

using namespace std::chrono_literals;
using testing::NodePeer;

class PeerConnectionTest : public ::testing::Test {
 protected:
  common::testing::ThreadsEnd threads_;
  // A fatal failure here makes gtest skip the test body, so no test runs outside the private
  // namespace.
  void SetUp() override {
    std::string failure = testing::EnterLoopbackNamespace();
    ASSERT_EQ(failure, "") << "the WebRTC tests need a private network namespace (run as root)";
  }
};

IceCandidateInit candidateFrom(const nlohmann::json& j) {
  IceCandidateInit c;
  c.candidate = j.value("candidate", "");
  // A missing key and an explicit null both leave the optional empty, which keeps an absent index
  // distinct from index 0.
  if (j.contains("sdpMid") && !j["sdpMid"].is_null()) c.sdpMid = j["sdpMid"].get<std::string>();
  if (j.contains("sdpMLineIndex") && !j["sdpMLineIndex"].is_null())
    c.sdpMLineIndex = j["sdpMLineIndex"].get<int>();
  if (j.contains("usernameFragment") && !j["usernameFragment"].is_null()) {
    c.usernameFragment = j["usernameFragment"].get<std::string>();
  }
  return c;
}

nlohmann::json candidateJson(const IceCandidateInit& c) {
  nlohmann::json j;
  j["candidate"] = c.candidate;
  // Empty optionals are written as null rather than left out; candidateFrom reads null back as
  // empty, so the two functions are inverses.
  j["sdpMid"] = c.sdpMid ? nlohmann::json(*c.sdpMid) : nlohmann::json(nullptr);
  j["sdpMLineIndex"] = c.sdpMLineIndex ? nlohmann::json(*c.sdpMLineIndex) : nlohmann::json(nullptr);
  j["usernameFragment"] =
      c.usernameFragment ? nlohmann::json(*c.usernameFragment) : nlohmann::json(nullptr);
  return j;
}

// One answering peer connection wired to a Node offerer: events land on queues the test reads.
struct Answerer {
  explicit Answerer(NodePeer& offerer) : peer(offerer) {
    PeerConnection::Config config;
    config.loopbackOnly = true;
    PeerConnection::Callbacks cb;
    cb.onIceConnectionState = [this](IceConnectionState s) { (void)states.TrySend(s); };
    cb.onSelectedPair = [this](const CandidatePair& p) { (void)pairs.TrySend(p); };
    // Candidates go to the offerer as they are found, so one may be sent before the answer, which
    // Answer() sends only after SetLocalDescription returns.
    cb.onLocalCandidate = [this](const IceCandidateInit& c) {
      this->peer.Send({{"kind", "candidate"}, {"candidate", candidateJson(c)}});
      ++localCandidates;
    };
    // Both handlers are set before the channel is announced. A channel on announced merely exists,
    // while one on opened has reported that it can carry data.
    cb.onDataChannel = [this](std::shared_ptr<DataChannel> dc) {
      dc->OnOpen([this, dc] { (void)opened.TrySend(dc); });
      dc->OnMessage([this](bool binary, std::string bytes) {
        (void)messages.TrySend({binary, std::move(bytes)});
      });
      (void)announced.TrySend(dc);
    };
    // A constructor cannot return the error, so a failed Create leaves pc null and each test
    // asserts a.pc before going on.
    auto made = PeerConnection::Create(config, cb);
    if (made) pc = std::move(*made);
  }

  // Applies the offer, answers it and trades candidates until the channel opens.
  void Answer() {
    auto offer =
        peer.Next("offer", std::chrono::seconds(60));  // a browser starts slowly under load
    ASSERT_TRUE(offer) << "no offer from the Node peer";
    offerAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(pc->SetRemoteDescription({(*offer)["sdp"]["type"], (*offer)["sdp"]["sdp"]}));
    auto answer = pc->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->type, "answer");
    ASSERT_TRUE(pc->SetLocalDescription(*answer));
    // What is sent is the description the connection reports after applying the answer, not the
    // CreateAnswer result itself.
    auto local = pc->LocalDescription();
    ASSERT_TRUE(local);
    peer.Send({{"kind", "answer"}, {"sdp", {{"type", local->type}, {"sdp", local->sdp}}}});
  }

  // Adds the remote candidates that arrived so far.
  void AddRemoteCandidates() {
    // Call this only after Answer() has set the remote description, since AddIceCandidate fails
    // without one.
    for (auto& c : peer.Drain("candidate")) {
      auto st = pc->AddIceCandidate(candidateFrom(c["candidate"]));
      EXPECT_TRUE(st) << st.error().Message();
    }
  }

  // Each round adds newly arrived candidates, then waits up to 20 ms for the open event. One long
  // wait on opened would starve ICE of remote candidates, because nothing else adds them. Returns
  // null once the limit has passed.
  std::shared_ptr<DataChannel> WaitOpen(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      AddRemoteCandidates();
      if (auto dc = opened.RecvFor(20ms)) return *dc;
    }
    return nullptr;
  }

  // Held by reference and used from callbacks, so the tests declare the NodePeer before the
  // Answerer and it is destroyed after it.
  NodePeer& peer;
  std::unique_ptr<PeerConnection> pc;
  common::Chan<IceConnectionState> states{64};
  common::Chan<CandidatePair> pairs{16};
  common::Chan<std::shared_ptr<DataChannel>> announced{4};
  common::Chan<std::shared_ptr<DataChannel>> opened{4};
  common::Chan<std::pair<bool, std::string>> messages{1024};
  // Atomic because the candidate callback increments it while the test thread may read it.
  std::atomic<int> localCandidates{0};
  // Taken when the offer arrives, so the printed time to open leaves out the start of the child
  // process.
  std::chrono::steady_clock::time_point offerAt;
};

bool isLoopback(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }
// A remote candidate that the checks found before its signalling arrived is peer-reflexive.
bool isHostLike(const std::string& type) { return type == "host" || type == "prflx"; }

// Each remote side: werift under Node, and headless Chromium.
class BothOfferers : public PeerConnectionTest,
                     public ::testing::WithParamInterface<std::string> {};

// The test parameter is the script's base name: "offerer" gives tools/webrtc/offerer.mjs under the
// source directory.
std::string offererScript(const std::string& name) {
  return std::string(VESK_SOURCE_DIR) + "/tools/webrtc/" + name + ".mjs";
}

INSTANTIATE_TEST_SUITE_P(Offerers, BothOfferers, ::testing::Values("offerer", "chromium_offerer"));

TEST_P(BothOfferers, AnswersAnOfferAndCarriesTextAndBinaryBothWays) {
  NodePeer peer(nlohmann::json{{"echo", true}}, offererScript(GetParam()));
  Answerer a(peer);
  ASSERT_TRUE(a.pc);
  // An ASSERT inside Answer() returns only from Answer(); this wrapper is what stops the test
  // itself.
  ASSERT_NO_FATAL_FAILURE(a.Answer());
  auto dc = a.WaitOpen(30s);
  ASSERT_TRUE(dc) << "data channel never opened";
  auto openMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - a.offerAt);
  std::printf("%s: offer to open %lld ms\n", GetParam().c_str(),
              static_cast<long long>(openMs.count()));
  EXPECT_EQ(dc->Label(), "vesk");
  EXPECT_TRUE(dc->IsOpen());
  EXPECT_GT(a.localCandidates.load(), 0);

  // Every byte value, both kinds; the echo peer sends each back with its kind.
  std::string binary;
  // The bytes include zero, so a payload cut at a terminator would fail the comparison.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  std::string text = "{\"event\":\"x\",\"data\":\"\xc3\xa9\"}";
  ASSERT_TRUE(dc->Send(binary, true));
  ASSERT_TRUE(dc->Send(text, false));
  // The checks rely on ordered delivery: the binary echo comes first, then the text.
  auto m1 = a.messages.RecvFor(5s);
  auto m2 = a.messages.RecvFor(5s);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, std::make_pair(true, binary));
  EXPECT_EQ(*m2, std::make_pair(false, text));
  // And what the peer itself received.
  auto r1 = peer.Next("message");
  auto r2 = peer.Next("message");
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ((*r1)["binary"], true);
  // The peer reports payloads in Base64 because a JSON string cannot hold arbitrary bytes.
  EXPECT_EQ(testing::Unbase64((*r1)["data"].get<std::string>()), binary);
  EXPECT_EQ((*r2)["binary"], false);
  EXPECT_EQ(testing::Unbase64((*r2)["data"].get<std::string>()), text);

  // The selected pair is a loopback host pair, and the statistics see the pair and the bytes.
  // Chromium also offers TCP host candidates; on a loaded machine their checks can win.
  auto isTransport = [](const std::string& p) { return p == "udp" || p == "tcp"; };
  auto pair = a.pairs.RecvFor(5s);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_TRUE(isHostLike(pair->remote.type)) << pair->remote.type;
  EXPECT_TRUE(isTransport(pair->local.protocol)) << pair->local.protocol;
  EXPECT_TRUE(isLoopback(pair->local.address)) << pair->local.address;
  auto stats = a.pc->GetStats();
  ASSERT_TRUE(stats) << stats.error().Message();
  ASSERT_TRUE(stats->selectedPair);
  EXPECT_EQ(stats->selectedPair->local.type, "host");
  EXPECT_TRUE(isHostLike(stats->selectedPair->remote.type)) << stats->selectedPair->remote.type;
  EXPECT_EQ(stats->selectedPair->local.protocol, pair->local.protocol);
  // The payloads are 256 and 25 bytes, the accented letter taking two. The totals must exceed 281,
  // as the transport adds its own bytes.
  EXPECT_GT(stats->bytesSent, binary.size() + text.size());
  EXPECT_GT(stats->bytesReceived, binary.size() + text.size());

  // A second Close must do no harm. The dc handle outlives the connection and must then report
  // errors rather than send.
  a.pc->Close();
  a.pc->Close();
  EXPECT_FALSE(dc->IsOpen());
  EXPECT_TRUE(common::Is(dc->Send("x", false).error(), ErrChannelNotOpen));
  EXPECT_TRUE(common::Is(a.pc->GetStats().error(), ErrPeerClosed));
}

TEST_F(PeerConnectionTest, RefusesAMessageAboveThePeersMaximumAndKeepsTheChannel) {
  NodePeer peer(nlohmann::json{{"echo", true}});
  Answerer a(peer);
  ASSERT_TRUE(a.pc);
  ASSERT_NO_FATAL_FAILURE(a.Answer());
  auto dc = a.WaitOpen(30s);
  ASSERT_TRUE(dc);
  auto max = dc->MaxMessageSize();
  ASSERT_TRUE(max);
  // One byte over the limit must fail in Send itself, while a message of exactly the limit must
  // pass, which pins the boundary from both sides.
  std::string big(*max + 1, 'x');
  auto st = dc->Send(big, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrMessageTooLarge));
  std::string atMax(*max, 'y');
  ASSERT_TRUE(dc->Send(atMax, true));
  // The first message to come back has the permitted size, so nothing of the refused one was
  // echoed ahead of it.
  auto back = a.messages.RecvFor(10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second.size(), atMax.size());
  EXPECT_TRUE(dc->IsOpen());
}

TEST_F(PeerConnectionTest, ACertificateThatDoesNotMatchTheOfferGetsNoDataChannel) {
  NodePeer peer(nlohmann::json{{"echo", true}, {"tamperFingerprint", true}});
  Answerer a(peer);
  ASSERT_TRUE(a.pc);
  ASSERT_NO_FATAL_FAILURE(a.Answer());
  // ICE itself connects; DTLS must then fail on the fingerprint.
  bool iceConnected = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // States other than Connected are read and dropped. The short wait lets candidates keep flowing,
  // without which ICE might not connect.
  while (!iceConnected && std::chrono::steady_clock::now() < deadline) {
    a.AddRemoteCandidates();
    if (auto s = a.states.RecvFor(20ms)) iceConnected = *s == IceConnectionState::Connected;
  }
  ASSERT_TRUE(iceConnected);
  // WaitOpen must run out its two seconds, and announced must be empty too: the channel may not
  // even appear, let alone open.
  EXPECT_FALSE(a.WaitOpen(2s));
  EXPECT_FALSE(a.announced.TryRecv());
}

TEST_F(PeerConnectionTest, RejectsBadInputWithErrors) {
  NodePeer peer(nlohmann::json::object());
  Answerer a(peer);
  ASSERT_TRUE(a.pc);
  struct Case {
    const char* name;
    SessionDescription desc;
  };
  // Each case breaks one part only: an unknown type with an SDP-like body, then a known type with
  // a body that is not SDP.
  for (const Case& c :
       {Case{"unknown type", {"bogus", "v=0\r\n"}}, Case{"not SDP", {"offer", "hello"}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(a.pc->SetRemoteDescription(c.desc));
  }
  // A candidate before any remote description has nowhere to go.
  IceCandidateInit early{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "0", 0,
                         std::nullopt};
  EXPECT_FALSE(a.pc->AddIceCandidate(early));
  // A full answer after the refused calls shows that they left the connection usable.
  ASSERT_NO_FATAL_FAILURE(a.Answer());
  EXPECT_FALSE(a.pc->AddIceCandidate({"garbage", "0", 0, std::nullopt}));
  // The candidate text is well formed, but with neither sdpMid nor sdpMLineIndex it cannot be
  // matched to a media section.
  EXPECT_FALSE(a.pc->AddIceCandidate(
      {"candidate:1 1 udp 1 127.0.0.1 5000 typ host", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(a.pc->AddIceCandidate({"", "0", 0, std::nullopt}));  // end of candidates
}

}  // namespace
}  // namespace vesk::webRTC
