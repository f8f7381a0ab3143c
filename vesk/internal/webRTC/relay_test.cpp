// The dialer over the real relay client and the local relay (tools/relay): the offerer's
// signalling reaches vesk as the cloud's envelopes, vesk's answer and candidates come back
// through the relay.
#include "tools/relay/relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/testing.hpp"
#include "vesk/internal/client/connection/connection_engine.hpp"
#include "vesk/internal/webRTC/test_support.hpp"
#include "vesk/internal/webRTC/wait_dialer.hpp"
#include "vesk/pkg/bcClient/client.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::webRTC {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A local relay and vesk's relay client dialling it, in a namespace with only loopback.
class OverRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::EnterLoopbackNamespace(), "");
    tools::relay::RelayOptions options;
    options.announcePeers = false;
    ASSERT_TRUE(relay.Start(options));
    ASSERT_TRUE(relay.Request({{"op", "watch"}}));
    bcClient::Timings timings;
    timings.dialInterval = 50ms;
    cloud = bcClient::NewBroadCastClient(std::make_shared<bcClient::WebsocketDialerAdapter>(),
                                         relay.Url(), timings);
  }

  // Carries the offerer's offer and candidates to vesk as the cloud's envelopes, and vesk's answer
  // and candidates from the relay's tap back to the offerer; vesk's other relay messages go to
  // relayed when one is given. The caller's peer must outlive the returned task.
  std::jthread Pump(testing::NodePeer& peer, common::Chan<std::string>* relayed = nullptr) {
    return std::jthread([this, &peer, relayed](std::stop_token st) {
      while (!st.stop_requested()) {
        if (auto offer = peer.Next("offer", 10ms)) {
          (void)relay.Event("sdp", json{{"sessionDescription", (*offer)["sdp"]}}.dump());
        }
        for (auto& c : peer.Drain("candidate")) {
          (void)relay.Event("ice-candidate", json{{"iceCandidate", c["candidate"]}}.dump());
        }
        auto tap = relay.NextTap(10ms);
        if (!tap || (*tap)["tap"] != "message") continue;
        std::string text = tools::relay::DecodeBase64((*tap)["base64"]);
        json m = json::parse(text, nullptr, false);
        std::string event = !m.is_discarded() && m.contains("event") && m["event"].is_string()
                                ? m["event"].get<std::string>()
                                : std::string();
        if (event == "sdp") {
          peer.Send({{"kind", "answer"}, {"sdp", m["data"]["sessionDescription"]}});
        } else if (event == "ice-candidate") {
          peer.Send({{"kind", "candidate"}, {"candidate", m["data"]["iceCandidate"]}});
        } else if (relayed != nullptr) {
          (void)relayed->TrySend(text);
        }
      }
    });
  }

  // The offerer starts as a child process and may be slow to make its offer on a loaded machine;
  // the waits themselves are tested elsewhere.
  static WaitDialer::Config patient() {
    WaitDialer::Config config;
    config.loopbackOnly = true;
    config.offerWait = 30s;
    config.channelWait = 30s;
    return config;
  }

  // vesk's answer, over the relay, to an offerer whose channel echoes what it gets: conn, with
  // its data channel open.
  void AnswerAnEchoingOfferer() {
    cloud->StartConnect(ctx);
    ASSERT_TRUE(relay.WaitConnected(10s));
    signal = std::make_unique<CloudSignalChannel>(cloud);
    dialer = std::make_unique<WaitDialer>(
        *signal, std::vector<IceServer>{{"127.0.0.1", 3478, "", "", "STUN"}}, patient());
    echoing = std::make_unique<testing::NodePeer>(json{{"echo", true}});
    pump = Pump(*echoing);
    auto got = dialer->ConnectPeer(ctx);
    ASSERT_TRUE(got) << got.error().Message();
    conn = *got;
    ASSERT_TRUE(conn->AwaitDataChannel(common::testing::kDeadline));
  }
  // payload to the offerer and back.
  void Echo(const std::string& payload) {
    ASSERT_TRUE(conn->WriteMessage(client::MessageType::Binary, payload));
    for (;;) {
      auto back = conn->NextReader();
      ASSERT_TRUE(back) << back.error().Message();
      if (back->data == payload) return;
    }
  }

  // A failure shows what vesk logged; the Capture ends before the relay and the client.
  void TearDown() override {
    if (conn) {
      EXPECT_TRUE(conn->Close());
    }
    if (pump.joinable()) {
      pump.request_stop();
      pump.join();
    }
    cancel();
    (void)cloud->Close();
    if (HasFailure()) {
      for (auto& l : cap.Lines()) std::printf("%s\n", l.c_str());
    }
  }

  common::testing::ThreadsEnd threads;
  // The sites' budgets run on it: a flood's counts come when the test moves it on.
  common::ManualClock logClock;
  logs::Capture cap{logs::Level::DEBUG, logClock};
  tools::relay::Relay relay;
  std::shared_ptr<bcClient::BroadcastClient> cloud;
  std::pair<common::Context, common::CancelFunc> run = common::WithCancel(common::Context());
  common::Context& ctx = run.first;
  common::CancelFunc& cancel = run.second;
  std::unique_ptr<CloudSignalChannel> signal;
  std::unique_ptr<WaitDialer> dialer;
  std::unique_ptr<testing::NodePeer> echoing;
  std::jthread pump;
  std::shared_ptr<Conn> conn;
};

TEST_F(OverRelay, WaitDialerAnswersAnOffererThroughTheLocalRelay) {
  ASSERT_NO_FATAL_FAILURE(AnswerAnEchoingOfferer());
  std::string payload(4096, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ASSERT_NO_FATAL_FAILURE(Echo(payload));
  EXPECT_EQ(cap.Count("WaitDialer:StartP2PConnection:answer sent"), 1u);
}

// Garbage datagrams from an address the connection does not know, at the port of an open data
// channel, as fast as a socket sends them: each place in the library's code that they reach (one
// line a datagram) leaves at most 36 lines and the count of the rest, and the channel goes on
// carrying messages.
TEST_F(OverRelay, GarbageDatagramsAtAnOpenChannelLeaveAFewLinesASite) {
  ASSERT_NO_FATAL_FAILURE(AnswerAnEchoingOfferer());

  // vesk's IPv4 host candidate: "candidate:<foundation> 1 udp <priority> 127.0.0.1 <port> ...".
  int port = 0;
  for (const std::string& m : cap.Messages("local candidate candidate:")) {
    std::istringstream words(m.substr(m.find("candidate:")));
    std::string foundation, component, protocol, priority, address;
    int at = 0;
    words >> foundation >> component >> protocol >> priority >> address >> at;
    if (protocol == "udp" && address == "127.0.0.1") port = at;
  }
  ASSERT_GT(port, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const std::string garbage(120, '\xff');  // neither STUN, DTLS nor SRTP
  constexpr int kDatagrams = 50'000;
  for (int i = 0; i < kDatagrams; ++i) {
    (void)::sendto(fd, garbage.data(), garbage.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }
  ::close(fd);
  // The channel still works; the library reads the socket in order, so the garbage before the
  // echo's datagrams has been read too.
  ASSERT_NO_FATAL_FAILURE(Echo("after the garbage"));
  // The counts come once the sites may write again.
  logClock.Advance(10s);
  EXPECT_TRUE(cap.AwaitCount("more lines like this left out", 1));
  // Lines by the place that logged them; the library's by its own place, which leads the text
  // ("WebRTC:library:(port.cc:373): ...", and its count "WebRTC:library:port.cc:373: 9 more").
  const std::string library = "WebRTC:library:";
  auto place = [](std::string_view text) {
    return std::string(text.substr(0, text.find_first_not_of("0123456789", text.find(':') + 1)));
  };
  std::map<std::string, size_t> bySite;
  for (const std::string& line : cap.Lines()) {
    const size_t from = line.find("] ") + 2;
    size_t lib = line.find(library);
    if (lib == std::string::npos) {
      ++bySite[line.substr(from, line.find(": ", from) - from)];
      continue;
    }
    lib += library.size();
    if (line[lib] == '(') ++lib;
    ++bySite[library + place(std::string_view(line).substr(lib))];
  }
  EXPECT_GT(cap.Count(library), 0u) << "the garbage reached no line of the library";
  for (const auto& [site, n] : bySite) EXPECT_LE(n, 36u + 1) << site;
}

// The engine's orders over the relay: start_p2p runs the dialer, switch_transport moves the user
// link to the peer and back.
TEST_F(OverRelay, EngineStartP2PAndSwitchTransportMoveTheUserLink) {
  WaitDialer::Config config = patient();
  auto p2p = NewWaitDialer(cloud, {{"127.0.0.1", 3478, "", "", "STUN"}}, config);
  auto engine = client::connection::NewEngine(cloud, p2p);
  ASSERT_TRUE(engine) << engine.error().Message();
  ASSERT_TRUE((*engine)->Start(ctx));
  ASSERT_TRUE(relay.WaitConnected(10s));
  std::shared_ptr<client::Connection> user = (*engine)->Connection();

  testing::NodePeer offerer(json::object());
  common::Chan<std::string> relayed(1024);  // vesk's messages on the relay that are not signalling
  std::jthread relayPump = Pump(offerer, &relayed);
  // What the offerer's channel received, as text.
  auto peerGot = [&](const std::string& want, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& m : offerer.Drain("message")) {
        if (testing::Unbase64(m["data"].get<std::string>()) == want) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  auto relayGot = [&](const std::string& want, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = relayed.RecvFor(20ms);
      if (got && *got == want) return true;
    }
    return false;
  };

  // Before the peer exists the user link is the relay.
  ASSERT_TRUE(user->WriteMessage(client::MessageType::Text, "over-relay"));
  EXPECT_TRUE(relayGot("over-relay", 5s));

  ASSERT_TRUE(relay.Event("start_p2p"));
  ASSERT_TRUE(offerer.Next("open", 60s)) << "the data channel never opened";
  // The engine stores the peer once the dialer returns; switch until it takes.
  bool onPeer = false;
  for (int i = 0; i < 50 && !onPeer; ++i) {
    ASSERT_TRUE(relay.Event("switch_transport", R"({"transport":"p2p"})"));
    std::this_thread::sleep_for(50ms);
    std::string probe = "probe-" + std::to_string(i);
    (void)user->WriteMessage(client::MessageType::Text, probe);
    onPeer = peerGot(probe, 300ms);
  }
  ASSERT_TRUE(onPeer) << "switch_transport never moved the user link to the peer";

  // Both ways over the peer, binary intact.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  ASSERT_TRUE(user->WriteMessage(client::MessageType::Binary, binary));
  EXPECT_TRUE(peerGot(binary, 5s));
  offerer.Send({{"kind", "send"}, {"binary", false}, {"data", testing::Base64("from-peer")}});
  for (int i = 0; i < 10; ++i) {
    auto m = user->NextReader();
    if (!m && common::Is(m.error(), client::ErrInterrupted))
      continue;  // the switch woke the reader
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->data, "from-peer");
    break;
  }

  // And back to the relay; the peer stays up for a later switch.
  ASSERT_TRUE(relay.Event("switch_transport", R"({"transport":"ws"})"));
  bool onRelay = false;
  for (int i = 0; i < 50 && !onRelay; ++i) {
    std::string probe = "back-" + std::to_string(i);
    (void)user->WriteMessage(client::MessageType::Text, probe);
    onRelay = relayGot(probe, 200ms);
  }
  EXPECT_TRUE(onRelay);
  EXPECT_EQ(cap.Count("Engine:tryConnectP2P:connect"), 0u);

  (*engine)->Stop();
}

}  // namespace
}  // namespace vesk::webRTC
