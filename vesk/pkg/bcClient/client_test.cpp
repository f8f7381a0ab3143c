#include "vesk/pkg/bcClient/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "tools/relay/relay.hpp"
#include "tools/relay/silent_listener.hpp"
#include "vesk/pkg/bcClient/ws_connection.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::bcClient {
namespace {

using namespace std::chrono_literals;
using tools::relay::DecodeBase64;
using tools::relay::Relay;

// Waits in real time until pred holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::shared_ptr<Dialer> testDialer() {
  common::websocket::Options o;
  o.proxyFromEnvironment = false;
  o.handshakeTimeout = 5s;
  return std::make_shared<WebsocketDialerAdapter>(o);
}

using tools::relay::SilentListener;

TEST(BroadcastClientTest, NoRelayReachableLogsOneLinePerTickWithTheRedactedUrl) {
  logs::Capture cap;
  SilentListener gone;
  int port = gone.Port();
  gone.Close();
  std::string base = "ws://127.0.0.1:" + std::to_string(port) + "/relay/v1";
  common::ManualClock clock;
  auto client = NewBroadCastClient(
      testDialer(),
      "ws://user:pw@127.0.0.1:" + std::to_string(port) + "/relay/v1?token=secret#frag",
      {.clock = &clock});
  client->StartConnect(common::Context());
  const std::string line = "ClientImpl:connect:" + base + ": ";
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(cap.Count(line), 0u);  // the first dial comes one tick after the start
  for (size_t n = 1; n <= 5; ++n) {
    clock.Advance(999ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cap.Count(line), n - 1);
    clock.Advance(1ms);
    ASSERT_TRUE(eventually([&] { return cap.Count(line) == n; }));
    ASSERT_TRUE(clock.AwaitPending(1));
  }
  EXPECT_FALSE(client->StateChannel().TryRecv());
  auto st = client->WriteMessage("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no connection");
  auto view = client->Connection();
  EXPECT_TRUE(
      common::Is(view->WriteMessage(client::MessageType::Text, "x").error(), ErrNoConnection));
  ASSERT_TRUE(client->Close());
  for (const auto& l : cap.Lines()) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("pw"), std::string::npos) << l;
    EXPECT_EQ(l.find("frag"), std::string::npos) << l;
  }
}

TEST(BroadcastClientTest, CloseAbortsADialInFlight) {
  SilentListener silent;
  common::websocket::Options o;
  o.proxyFromEnvironment = false;  // the 45 s default handshake limit stays
  auto client = NewBroadCastClient(std::make_shared<WebsocketDialerAdapter>(o),
                                   "ws://127.0.0.1:" + std::to_string(silent.Port()) + "/",
                                   {.dialInterval = 10ms});
  client->StartConnect(common::Context());
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.Start()); }

  std::shared_ptr<BroadcastClient> start(Timings timings = {.dialInterval = 50ms}) {
    auto client = NewBroadCastClient(testDialer(), relay_.Url(), timings);
    client->StartConnect(common::Context());
    return client;
  }

  Relay relay_;
};

TEST_F(RelayTest, DropPublishesDownAndRedials) {
  auto client = start({.dialInterval = 100ms});
  ASSERT_TRUE(relay_.WaitTap("connected", 5s));
  auto up = client->StateChannel().Recv(common::Context());
  ASSERT_TRUE(up);
  EXPECT_TRUE(*up);
  for (std::string op : {"close", "terminate"}) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(relay_.Request({{"op", op}}));
    auto down = client->StateChannel().Recv(common::Context());
    ASSERT_TRUE(down);
    EXPECT_FALSE(*down);
    auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay_.WaitTap("connected", 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
    auto again = client->StateChannel().Recv(common::Context());
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
  }
  ASSERT_TRUE(client->Close());
  ASSERT_TRUE(relay_.WaitTap("disconnected", 5s));
}

TEST_F(RelayTest, FullReadQueueDropsAndLogsTheLastMessage) {
  logs::Capture cap;
  // The ClientImpl alone: no fan-out empties its read queue.
  ClientImpl impl(testDialer(), relay_.Url(), {.dialInterval = 20ms});
  std::jthread loop([&] { impl.connectionLoop(common::Context()); });
  ASSERT_TRUE(relay_.WaitConnected(5s));
  ASSERT_TRUE(relay_.Request({{"op", "burst"}, {"count", 1025}}));
  ASSERT_TRUE(eventually([&] { return cap.Count("ClientImpl:receive:received") == 1025; }));
  auto full = cap.Messages("ClientImpl:receive:read buffer is full");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0], "ClientImpl:receive:read buffer is full, dropping 4 bytes");
  ASSERT_EQ(impl.ReadChan().Len(), 1024u);
  for (int i = 0; i < 1024; ++i) {
    auto m = impl.ReadChan().TryRecv();
    ASSERT_TRUE(m);
    ASSERT_EQ(**m, std::to_string(i));
  }
  ASSERT_TRUE(impl.Close());
}

TEST_F(RelayTest, FullSubscriberLosesMessagesSilently) {
  logs::Capture cap;
  auto client = start();
  auto slow = std::make_shared<client::RelayQueue>(64);
  auto reader = std::make_shared<client::RelayQueue>(1024);
  ASSERT_TRUE(client->Receive(slow));
  ASSERT_TRUE(client->Receive(slow));  // a queue is subscribed once
  ASSERT_TRUE(client->Receive(reader));
  EXPECT_TRUE(common::Is(client->Receive(nullptr).error(), ErrChannelIsNil));
  ASSERT_TRUE(relay_.WaitConnected(5s));
  ASSERT_TRUE(relay_.Request({{"op", "burst"}, {"count", 100}}));
  ASSERT_TRUE(eventually([&] { return reader->Len() == 100; }));
  ASSERT_EQ(slow->Len(), 64u);
  for (int i = 0; i < 64; ++i) {
    auto a = slow->TryRecv();
    ASSERT_EQ(**a, std::to_string(i));
  }
  // The subscribers share the same bytes.
  auto first = reader->TryRecv();
  EXPECT_EQ(**first, "0");
  EXPECT_EQ(cap.Count("full"), 0u);
  client->StopReceiving(reader);
  ASSERT_TRUE(relay_.Request({{"op", "burst"}, {"count", 1}}));
  ASSERT_TRUE(eventually([&] { return slow->Len() == 1; }));
  EXPECT_EQ(reader->Len(), 99u);
  ASSERT_TRUE(client->Close());
}

TEST_F(RelayTest, EveryMessageLeavesAsABinaryFrame) {
  auto client = start();
  ASSERT_TRUE(relay_.WaitTap("connected", 5s));
  ASSERT_TRUE(eventually([&] { return client->WriteMessage("direct").has_value(); }));
  auto view = client->Connection();
  ASSERT_TRUE(view->WriteMessage(client::MessageType::Text, R"({"event":"x"})"));
  ASSERT_TRUE(view->WriteMessage(client::MessageType::Binary, std::string("\0\1", 2)));
  for (std::string want :
       {std::string("direct"), std::string(R"({"event":"x"})"), std::string("\0\1", 2)}) {
    auto tap = relay_.WaitTap("message", 5s);
    ASSERT_TRUE(tap);
    EXPECT_TRUE((*tap)["binary"].get<bool>());
    EXPECT_EQ(DecodeBase64((*tap)["base64"]), want);
  }
  ASSERT_TRUE(view->Close());
  ASSERT_TRUE(client->Close());
}

TEST_F(RelayTest, KeepAliveIsTheExactTextEveryPingInterval) {
  common::ManualClock clock;
  auto client = start({.clock = &clock});
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1s);
  ASSERT_TRUE(relay_.WaitTap("connected", 5s));
  ASSERT_TRUE(client->StateChannel().Recv(common::Context()));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock.AwaitPending(2));  // the dial ticker and the ping
    clock.Advance(1999ms);
    EXPECT_FALSE(relay_.WaitTap("message", 30ms));
    clock.Advance(1ms);
    auto tap = relay_.WaitTap("message", 5s);
    ASSERT_TRUE(tap);
    EXPECT_TRUE((*tap)["binary"].get<bool>());
    std::string text = DecodeBase64((*tap)["base64"]);
    EXPECT_EQ(text.size(), 19u);
    EXPECT_EQ(text, "{ \"event\": \"ping\" }");
  }
  ASSERT_TRUE(client->Close());
}

TEST_F(RelayTest, MisbehavingRelay) {
  struct Case {
    std::string name;
    nlohmann::json request;
    std::string delivered;  // what the view hands on; empty: nothing
    bool linkEnds;
  };
  const Case cases[] = {
      {"non-JSON text", {{"op", "send"}, {"text", "not json {"}}, "not json {", false},
      {"binary", {{"op", "send"}, {"base64", "AAECAw=="}}, std::string("\0\1\2\3", 4), false},
      {"over the read limit",
       {{"op", "fill"}, {"bytes", (16 << 20) + 1}, {"binary", true}},
       "",
       true},
      {"close in the middle of a message", {{"op", "partial"}}, "", true},
  };
  logs::Capture cap;
  auto client = start();
  auto view = client->Connection();
  ASSERT_TRUE(relay_.WaitTap("connected", 5s));
  ASSERT_TRUE(client->StateChannel().Recv(common::Context()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.Clear();
    ASSERT_TRUE(relay_.WaitConnected(5s));
    ASSERT_TRUE(relay_.Request(c.request));
    if (!c.linkEnds) {
      auto msg = view->NextReader();
      ASSERT_TRUE(msg) << msg.error().Message();
      EXPECT_EQ(msg->type, client::MessageType::Text);
      EXPECT_EQ(msg->data, c.delivered);
      EXPECT_EQ(cap.Count("ClientImpl:receive:next reader"), 0u);
      continue;
    }
    auto down = client->StateChannel().Recv(common::Context());
    ASSERT_TRUE(down);
    EXPECT_FALSE(*down);
    EXPECT_EQ(cap.Count("ClientImpl:receive:next reader: "), 1u);
    ASSERT_TRUE(relay_.WaitTap("connected", 5s));
    auto up = client->StateChannel().Recv(common::Context());
    ASSERT_TRUE(up);
    EXPECT_TRUE(*up);
  }
  ASSERT_TRUE(view->Close());
  ASSERT_TRUE(client->Close());
}

TEST_F(RelayTest, ViewReadsInterruptsAndCloses) {
  auto client = start();
  auto view = client->Connection();
  ASSERT_TRUE(relay_.WaitConnected(5s));
  std::atomic<bool> interrupted{false};
  std::jthread reader([&] {
    auto msg = view->NextReader();
    interrupted = !msg && common::Is(msg.error(), client::ErrInterrupted);
  });
  std::this_thread::sleep_for(20ms);
  view->Interrupt();
  reader.join();
  EXPECT_TRUE(interrupted);

  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", "hello"}}));
  auto msg = view->NextReader();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data, "hello");
  ASSERT_TRUE(view->Close());
  auto start = std::chrono::steady_clock::now();
  auto after = view->NextReader();
  ASSERT_FALSE(after);
  EXPECT_TRUE(common::Is(after.error(), ErrClosedPipe));
  EXPECT_EQ(after.error().Message(), "io: read/write on closed pipe");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(client->Close());
}

TEST_F(RelayTest, SwitchAwayWakesTheReaderWithTheInterruptNotTheClose) {
  // The engine interrupts a view and closes it right after; the blocked reader must see the
  // interrupt so that it reads again at once from the new transport.
  auto client = start();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto view = client->Connection();
    std::atomic<bool> blocked{false};
    common::Result<client::Message> got = common::Fail(common::Error("unset"));
    std::jthread reader([&] {
      blocked = true;
      got = view->NextReader();
    });
    ASSERT_TRUE(eventually([&] { return blocked.load(); }));
    std::this_thread::sleep_for(2ms);
    view->Interrupt();
    ASSERT_TRUE(view->Close());
    reader.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(common::Is(got.error(), client::ErrInterrupted)) << got.error().Message();
  }
  ASSERT_TRUE(client->Close());
}

TEST(RedactUrlTest, KeepsSchemeHostPortAndPath) {
  EXPECT_EQ(redactURL("wss://u:p@relay.example.com:8443/s/1?token=t#f"),
            "wss://relay.example.com:8443/s/1");
  EXPECT_EQ(redactURL("ws://h:bad/"), "<invalid url>");
}

}  // namespace
}  // namespace vesk::bcClient
