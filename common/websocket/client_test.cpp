#include "common/websocket/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "common/testing.hpp"
#include "tools/relay/node_process.hpp"
#include "tools/relay/relay.hpp"
#include "tools/relay/silent_listener.hpp"

namespace common::websocket {
namespace {

using namespace std::chrono_literals;
using tools::relay::NodeProcess;
using tools::relay::Relay;
using tools::relay::RelayOptions;

std::string fixture(const std::string& name) {
  return std::string(VESK_TEST_DIR) + "/testdata/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Options direct() {
  Options o;
  o.proxyFromEnvironment = false;
  o.handshakeTimeout = 5s;
  return o;
}

Environment envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.Start()); }
  common::testing::ThreadsEnd threads_;
  Relay relay_;
};

TEST_F(ClientTest, MessagesBothWaysKeepTheirFrameType) {
  Options o = direct();
  o.headers = {{"X-Kindrel-Id", "k1"}};
  auto socket = Dial(Context(), relay_.Url("/vesk?token=1"), o);
  ASSERT_TRUE(socket) << socket.error().Message();
  EXPECT_EQ((*socket)->HandshakeStatus(), 101);
  auto connected = relay_.WaitTap("connected", 5s);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["path"], "/vesk?token=1");
  EXPECT_EQ((*connected)["headers"]["x-kindrel-id"], "k1");
  // Neither a subprotocol nor compression is asked for.
  EXPECT_FALSE((*connected)["headers"].contains("sec-websocket-protocol"));
  EXPECT_FALSE((*connected)["headers"].contains("sec-websocket-extensions"));

  ASSERT_TRUE((*socket)->Write(FrameType::Binary, std::string("\x00\x01\x02", 3)));
  ASSERT_TRUE((*socket)->Write(FrameType::Text, "hello"));
  auto first = relay_.WaitTap("message", 5s);
  auto second = relay_.WaitTap("message", 5s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*first)["binary"].get<bool>());
  EXPECT_EQ(tools::relay::DecodeBase64((*first)["base64"]), std::string("\x00\x01\x02", 3));
  EXPECT_FALSE((*second)["binary"].get<bool>());
  EXPECT_EQ(tools::relay::DecodeBase64((*second)["base64"]), "hello");

  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "from relay"}}));
  auto msg = (*socket)->Read();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->type, FrameType::Text);
  EXPECT_EQ(msg->data, "from relay");
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"base64", "AAEC"}}));
  msg = (*socket)->Read();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->type, FrameType::Binary);
  EXPECT_EQ(msg->data, std::string("\x00\x01\x02", 3));
}

TEST_F(ClientTest, AMessageOverTheReadLimitIsDroppedAndTheLinkGoesOn) {
  struct Case {
    std::string name;
    size_t limit, bytes;
    bool ok;
  };
  const Case cases[] = {
      {"at the limit", 4096, 4096, true},
      {"one byte over", 4096, 4097, false},
      {"default limit, 16 MiB + 1", kDefaultReadLimit, kDefaultReadLimit + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = direct();
    o.readLimit = c.limit;
    auto socket = Dial(Context(), relay_.Url(), o);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(relay_.WaitConnected(5s));
    ASSERT_TRUE(relay_.Request({{"op", "fill"}, {"bytes", c.bytes}, {"binary", true}}));
    auto msg = (*socket)->Read();
    EXPECT_EQ(msg.has_value(), c.ok);
    if (msg) {
      EXPECT_EQ(msg->data.size(), c.bytes);
    } else {
      // Only that message is lost: the link goes on with the next one.
      EXPECT_TRUE(Is(msg.error(), ErrMessageTooLarge)) << msg.error().Message();
      ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "after"}}));
      auto next = (*socket)->Read();
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(next->data, "after");
    }
    (*socket)->Close();
    ASSERT_TRUE(relay_.WaitTap("disconnected", 5s));
  }
}

TEST_F(ClientTest, PeerCloseAndDropEndTheRead) {
  for (std::string op : {"close", "terminate", "partial"}) {
    SCOPED_TRACE(op);
    auto socket = Dial(Context(), relay_.Url(), direct());
    ASSERT_TRUE(socket);
    ASSERT_TRUE(relay_.WaitConnected(5s));
    ASSERT_TRUE(relay_.Request({{"op", op}}));
    auto msg = (*socket)->Read();
    EXPECT_FALSE(msg);
    EXPECT_FALSE((*socket)->Write(FrameType::Binary, "x") && (*socket)->Read());
  }
}

TEST_F(ClientTest, CloseWakesABlockedReaderAndIsIdempotent) {
  auto socket = Dial(Context(), relay_.Url(), direct());
  ASSERT_TRUE(socket);
  std::atomic<bool> woke{false};
  std::jthread reader([&] {
    auto msg = (*socket)->Read();
    EXPECT_FALSE(msg);
    if (!msg) {
      EXPECT_TRUE(Is(msg.error(), ErrSocketClosed));
    }
    woke = true;
  });
  ASSERT_TRUE(relay_.WaitConnected(5s));
  (*socket)->Close();
  reader.join();
  EXPECT_TRUE(woke);
  (*socket)->Close();
  auto st = (*socket)->Write(FrameType::Text, "late");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrSocketClosed));
}

TEST(ClientDialTest, DeclinedUpgradeGivesItsStatus) {
  // The relay answers every path with an upgrade; a plain HTTP server shows a declined one.
  NodeProcess proxy;
  ASSERT_TRUE(proxy.Start("connect_proxy.js", {}));
  auto socket = Dial(Context(), "ws://127.0.0.1:" + std::to_string(proxy.Port()) + "/", direct());
  ASSERT_FALSE(socket);
  const BadHandshake* bad = As<BadHandshake>(socket.error());
  ASSERT_NE(bad, nullptr) << socket.error().Message();
  EXPECT_EQ(bad->status, 405);
}

TEST(ClientDialTest, AnAnswerThatNeverParsesGivesTheParsersError) {
  Relay relay;
  ASSERT_TRUE(relay.Start());
  for (std::string path : {"/hostile/garbage", "/hostile/headers"}) {
    SCOPED_TRACE(path);
    Options o = direct();
    o.handshakeTimeout = 10s;
    auto socket = Dial(Context(), relay.Url(path), o);
    ASSERT_FALSE(socket);
    const std::string& text = socket.error().Message();
    EXPECT_TRUE(
        text.starts_with("websocket handshake with 127.0.0.1:" + std::to_string(relay.Port()) +
                         ": websocket: bad handshake answer: "))
        << text;
    EXPECT_EQ(text.find("HTTP status"), std::string::npos) << text;
    EXPECT_EQ(As<BadHandshake>(socket.error()), nullptr);
  }
}

// An invalid frame from a server that then neither reads nor answers: the closing handshake
// it starts is cut off after its limit, and the read reports the frame's fault.
TEST(ClientCloseTest, InvalidFrameThenSilenceEndsTheReadWithinTheLimit) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Relay relay;
    RelayOptions ro;
    Options o = direct();
    if (tls) {
      ro = {.certFile = fixture("server.pem"), .keyFile = fixture("server.key")};
      o.extraRootCertificates = readFile(fixture("ca.pem"));
    }
    ASSERT_TRUE(relay.Start(ro));
    auto socket = Dial(Context(), relay.Url(), o);
    ASSERT_TRUE(socket) << socket.error().Message();
    ASSERT_TRUE(relay.WaitConnected(5s));
    ASSERT_TRUE(relay.Request({{"op", "raw"}, {"base64", "gwA="}}));  // opcode 3, reserved
    auto start = std::chrono::steady_clock::now();
    auto msg = (*socket)->Read();
    ASSERT_FALSE(msg);
    EXPECT_NE(msg.error().Message().find("illegal opcode"), std::string::npos)
        << msg.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    start = std::chrono::steady_clock::now();
    (*socket)->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

using tools::relay::SilentListener;

TEST(ClientDialTest, UnreachableAndCanceledDials) {
  SilentListener closed;
  int port = closed.Port();
  closed.Close();
  auto socket = Dial(Context(), "ws://127.0.0.1:" + std::to_string(port) + "/x?secret=1", direct());
  ASSERT_FALSE(socket);
  EXPECT_NE(socket.error().Message().find("dial tcp 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << socket.error().Message();
  EXPECT_EQ(socket.error().Message().find("secret"), std::string::npos);

  // The handshake limit and the context end a dial that gets no answer; the error says which
  // one ended it, so no wall-clock bound is needed (the cancelled dial's limit is 30 s).
  SilentListener silent;
  std::string url = "wss://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  Options o = direct();
  o.handshakeTimeout = 200ms;
  socket = Dial(Context(), url, o);
  ASSERT_FALSE(socket);
  EXPECT_TRUE(Is(socket.error(), ErrHandshakeTimeout)) << socket.error().Message();

  auto [ctx, cancel] = WithCancel(Context());
  o.handshakeTimeout = 30s;
  std::jthread canceler([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  socket = Dial(ctx, url, o);
  ASSERT_FALSE(socket);
  EXPECT_TRUE(Is(socket.error(), ErrCanceled)) << socket.error().Message();
}

TEST(ClientTlsTest, VerifiesTheServerCertificate) {
  struct Case {
    std::string name, cert, key, host;
    bool trustCa, ok;
  };
  const Case cases[] = {
      {"trusted CA, right name", "server.pem", "server.key", "localhost", true, true},
      {"self-signed", "self_signed.pem", "self_signed.key", "localhost", true, false},
      {"trusted CA, untrusted by default", "server.pem", "server.key", "localhost", false, false},
      {"trusted CA, wrong name", "server.pem", "server.key", "127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    ASSERT_TRUE(relay.Start({.certFile = fixture(c.cert), .keyFile = fixture(c.key)}));
    Options o = direct();
    if (c.trustCa) o.extraRootCertificates = readFile(fixture("ca.pem"));
    std::string url = "wss://" + c.host + ":" + std::to_string(relay.Port()) + "/vesk";
    auto socket = Dial(Context(), url, o);
    ASSERT_EQ(socket.has_value(), c.ok) << (socket ? "" : socket.error().Message());
    if (!c.ok) {
      EXPECT_NE(socket.error().Message().find("tls handshake"), std::string::npos)
          << socket.error().Message();
      continue;
    }
    ASSERT_TRUE((*socket)->Write(FrameType::Binary, "over tls"));
    auto tap = relay.WaitTap("message", 5s);
    ASSERT_TRUE(tap);
    EXPECT_EQ(tools::relay::DecodeBase64((*tap)["base64"]), "over tls");
  }
}

TEST(ClientProxyTest, TunnelsThroughTheEnvironmentsProxy) {
  Relay relay;
  ASSERT_TRUE(relay.Start());
  NodeProcess proxy;
  ASSERT_TRUE(
      proxy.Start("connect_proxy.js", {"--map", "relay.test=127.0.0.1", "--auth", "u:p w"}));
  std::string proxyUrl = "http://u:p%20w@127.0.0.1:" + std::to_string(proxy.Port());
  std::string target = "ws://relay.test:" + std::to_string(relay.Port()) + "/vesk";

  Options o = direct();
  o.proxyFromEnvironment = true;
  o.environment = envOf({{"HTTP_PROXY", proxyUrl}});
  auto socket = Dial(Context(), target, o);
  ASSERT_TRUE(socket) << socket.error().Message();
  auto line = proxy.WaitLine("CONNECT ", 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "CONNECT relay.test:" + std::to_string(relay.Port()) + " auth");
  ASSERT_TRUE((*socket)->Write(FrameType::Binary, "via proxy"));
  auto tap = relay.WaitTap("message", 5s);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tools::relay::DecodeBase64((*tap)["base64"]), "via proxy");
  (*socket)->Close();

  // A refused CONNECT names the proxy's answer, never its credentials.
  o.environment =
      envOf({{"HTTP_PROXY", "http://u:wrong@127.0.0.1:" + std::to_string(proxy.Port())}});
  socket = Dial(Context(), target, o);
  ASSERT_FALSE(socket);
  EXPECT_NE(socket.error().Message().find("407"), std::string::npos) << socket.error().Message();
  EXPECT_EQ(socket.error().Message().find("wrong"), std::string::npos);

  // NO_PROXY and loopback targets bypass the proxy: no further CONNECT reaches it.
  size_t before = proxy.Lines("CONNECT ").size();
  o.environment = envOf({{"HTTP_PROXY", proxyUrl}});
  socket = Dial(Context(), relay.Url(), o);
  ASSERT_TRUE(socket) << socket.error().Message();
  (*socket)->Close();
  o.environment = envOf({{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "example.org,relay.test"}});
  o.handshakeTimeout = 2s;
  socket = Dial(Context(), target, o);
  EXPECT_FALSE(socket);  // relay.test does not resolve without the proxy
  EXPECT_EQ(proxy.Lines("CONNECT ").size(), before);
}

TEST_F(ClientTest, PingsReachThePongHandler) {
  Options o = direct();
  o.pingInterval = 20ms;
  common::testing::Watched<int> pongs{0};
  o.onPong = [&](std::string_view) { pongs.Update([](int& n) { ++n; }); };
  auto socket = Dial(Context(), relay_.Url(), o);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(relay_.WaitConnected(5s));
  std::jthread reader([&] { (void)(*socket)->Read(); });
  EXPECT_TRUE(pongs.Await([](int n) { return n >= 3; }));
  (*socket)->Close();
}

// A peer that stops reading answers no ping: the link is dropped once the pong deadline
// passes, and the reader and a writer held up behind the full socket are freed.
TEST_F(ClientTest, APeerThatStopsReadingFailsThePongDeadline) {
  Options o = direct();
  o.pingInterval = 20ms;
  o.pongTimeout = 200ms;
  auto socket = Dial(Context(), relay_.Url(), o);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(relay_.WaitConnected(5s));
  auto reading = std::async(std::launch::async, [&] { return (*socket)->Read(); });
  // Pings are answered while the peer reads.
  EXPECT_EQ(reading.wait_for(400ms), std::future_status::timeout);
  ASSERT_TRUE(relay_.Request({{"op", "raw"}, {"base64", ""}}));
  auto writing = std::async(std::launch::async, [&] {
    const std::string block(1 << 20, 'x');
    for (;;) {
      if (auto st = (*socket)->Write(FrameType::Binary, block); !st) return st;
    }
  });
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto msg = reading.get();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(Is(msg.error(), ErrPongTimeout)) << msg.error().Message();
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(writing.get());
}

TEST_F(ClientTest, ReadDeadline) {
  Options o = direct();
  o.readTimeout = 50ms;
  auto socket = Dial(Context(), relay_.Url(), o);
  ASSERT_TRUE(socket);
  auto msg = (*socket)->Read();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(Is(msg.error(), ErrReadTimeout)) << msg.error().Message();
}

// The deadline kept inside the socket: it ends the read in flight when it passes, a deadline
// moved later before it passed ends nothing, and one already past fails the next read at once.
TEST_F(ClientTest, ASetReadDeadlineEndsTheReadInFlight) {
  auto socket = Dial(Context(), relay_.Url(), direct());
  ASSERT_TRUE(socket);
  ASSERT_TRUE(relay_.WaitConnected(5s));
  Socket& s = **socket;

  const TimePoint moved = std::chrono::steady_clock::now() + 30ms;
  s.SetReadDeadline(moved);
  s.SetReadDeadline(std::chrono::steady_clock::now() + 1h);
  auto reading = std::async(std::launch::async, [&] { return s.Read(); });
  // Past the first deadline: only the moved one holds.
  std::this_thread::sleep_until(moved + 20ms);
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "in time"}}));
  auto msg = reading.get();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->data, "in time");

  reading = std::async(std::launch::async, [&] { return s.Read(); });
  s.SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  msg = reading.get();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(Is(msg.error(), ErrReadTimeout)) << msg.error().Message();

  auto again = Dial(Context(), relay_.Url(), direct());
  ASSERT_TRUE(again);
  (*again)->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  msg = (*again)->Read();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(Is(msg.error(), ErrReadTimeout)) << msg.error().Message();
}

TEST_F(ClientTest, SentAndWrittenMessagesLeaveInTheirOrder) {
  auto socket = Dial(Context(), relay_.Url(), direct());
  ASSERT_TRUE(socket);
  ASSERT_TRUE(relay_.WaitConnected(5s));
  ASSERT_TRUE((*socket)->Send(FrameType::Text, "a"));
  ASSERT_TRUE((*socket)->Write(FrameType::Binary, "b"));
  ASSERT_TRUE((*socket)->Send(FrameType::Binary, "c"));
  for (const auto& [text, binary] : {std::pair{"a", false}, {"b", true}, {"c", true}}) {
    SCOPED_TRACE(text);
    auto tap = relay_.WaitTap("message", 5s);
    ASSERT_TRUE(tap);
    EXPECT_EQ((*tap)["binary"].get<bool>(), binary);
    EXPECT_EQ(tools::relay::DecodeBase64((*tap)["base64"]), text);
  }
  (*socket)->Close();
}

// Behind a write that a peer which stopped reading holds up, Send queues without waiting until
// its queue is full, and then refuses; Close frees the writer.
TEST_F(ClientTest, SendNeverWaitsAndRefusesBeyondItsQueue) {
  auto socket = Dial(Context(), relay_.Url(), direct());
  ASSERT_TRUE(socket);
  ASSERT_TRUE(relay_.WaitConnected(5s));
  ASSERT_TRUE(relay_.Request({{"op", "raw"}, {"base64", ""}}));
  auto writing = std::async(std::launch::async, [&] {
    const std::string block(1 << 20, 'x');
    for (;;) {
      if (auto st = (*socket)->Write(FrameType::Binary, block); !st) return st;
    }
  });
  Status sent = Ok();
  for (int i = 0; i < 1'000'000 && sent; ++i) sent = (*socket)->Send(FrameType::Text, "k");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), ErrSendQueueFull)) << sent.error().Message();
  (*socket)->Close();
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(writing.get());
}

}  // namespace
}  // namespace common::websocket
