#include "vesk/pkg/bcClient/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>

#include "common/base64.hpp"
#include "common/testing.hpp"
#include "tools/relay/relay.hpp"
#include "tools/relay/silent_listener.hpp"
#include "vesk/pkg/bcClient/ws_connection.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::bcClient {
namespace {

using namespace std::chrono_literals;
using common::testing::kDeadline;
using tools::relay::DecodeBase64;
using tools::relay::Relay;

std::shared_ptr<Dialer> testDialer() {
  common::websocket::Options o;
  o.proxyFromEnvironment = false;
  o.handshakeTimeout = 5s;
  return std::make_shared<WebsocketDialerAdapter>(o);
}

using tools::relay::SilentListener;

TEST(BroadcastClientTest, NoRelayReachableLogsOneLinePerTickWithTheRedactedUrl) {
  common::testing::ThreadsEnd threads;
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
    EXPECT_EQ(cap.Count(line), n - 1);
    clock.Advance(1ms);
    // The line is what this test is about: one per tick.
    ASSERT_TRUE(cap.AwaitCount(line, n));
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
  common::testing::ThreadsEnd threads;
  SilentListener silent;
  common::websocket::Options o;
  o.proxyFromEnvironment = false;  // the 45 s default handshake limit stays
  auto client = NewBroadCastClient(std::make_shared<WebsocketDialerAdapter>(o),
                                   "ws://127.0.0.1:" + std::to_string(silent.Port()) + "/",
                                   {.dialInterval = 10ms});
  client->StartConnect(common::Context());
  ASSERT_TRUE(silent.AwaitDial());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The ClientImpl alone, its loop running: no fan-out empties its read queue. Closed before the
// loop is joined, also when an assertion returns early.
struct LoneLink {
  explicit LoneLink(const std::string& url)
      : impl(testDialer(), url, {.dialInterval = 20ms}),
        loop([this] { impl.connectionLoop(common::Context()); }) {}
  ~LoneLink() { (void)impl.Close(); }
  ClientImpl impl;
  std::jthread loop;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.Start()); }

  std::shared_ptr<BroadcastClient> start(Timings timings = {.dialInterval = 50ms},
                                         std::shared_ptr<Dialer> dialer = testDialer()) {
    auto client = NewBroadCastClient(std::move(dialer), relay_.Url(), timings);
    client->StartConnect(common::Context());
    clients_.push_back(client);
    return client;
  }
  // Also after an assertion that returned early: a client left running keeps its tasks.
  void TearDown() override {
    for (auto& c : clients_) (void)c->Close();
  }

  common::testing::ThreadsEnd threads_;
  Relay relay_;
  std::vector<std::shared_ptr<BroadcastClient>> clients_;
};

TEST_F(RelayTest, DropPublishesDownAndRedials) {
  auto client = start({.dialInterval = 100ms});
  ASSERT_TRUE(relay_.WaitTap("connected", kDeadline));
  auto up = client->StateChannel().Recv(common::Context());
  ASSERT_TRUE(up);
  EXPECT_TRUE(*up);
  // The feed keeps only its last value, so a redial that comes before this thread looks hides
  // the "down"; counting what was published shows it all the same.
  common::testing::Watched<int> published(0);
  auto counting = client->StateChannel().OnPublish([&] { published.Update([](int& n) { ++n; }); });
  for (std::string op : {"close", "terminate"}) {
    SCOPED_TRACE(op);
    const int before = published.Get();
    ASSERT_TRUE(relay_.Request({{"op", op}}));
    auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay_.WaitTap("connected", kDeadline));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
    ASSERT_TRUE(published.Await([&](int n) { return n == before + 2; }));
    auto again = client->StateChannel().Recv(common::Context());
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
  }
  ASSERT_TRUE(client->Close());
  ASSERT_TRUE(relay_.WaitTap("disconnected", kDeadline));
}

// A relay that stops reading (and so answers no ping and takes no write): the link goes down
// within the pong deadline, writes fail instead of waiting, and the link is dialled again.
TEST_F(RelayTest, ARelayThatStopsReadingTakesTheLinkDown) {
  common::websocket::Options o = RelayDialOptions();
  o.proxyFromEnvironment = false;
  o.pingInterval = 20ms;
  o.pongTimeout = 300ms;
  o.writeTimeout = 300ms;
  logs::Capture cap;
  auto client = start({.dialInterval = 50ms}, std::make_shared<WebsocketDialerAdapter>(o));
  ASSERT_TRUE(relay_.WaitTap("connected", kDeadline));
  ASSERT_TRUE(common::testing::AwaitValue(client->StateChannel(), [](bool up) { return up; }));
  ASSERT_TRUE(relay_.Request({{"op", "raw"}, {"base64", ""}}));
  // A writer that the full socket holds up is freed by the deadlines as well.
  auto writing = std::async(std::launch::async, [&] {
    const std::string block(1 << 20, 'x');
    for (;;) {
      if (!client->WriteMessage(block)) return;
    }
  });
  // The reader's error line, not the state feed, tells the link ended: a redial may overwrite
  // the feed's "down" before this thread looks.
  ASSERT_TRUE(cap.AwaitCount("ClientImpl:receive:next reader: websocket:", 1));
  ASSERT_EQ(writing.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(cap.Count("ClientImpl:receive:next reader: websocket:"), 1u);
  ASSERT_TRUE(relay_.WaitTap("connected", kDeadline));
  ASSERT_TRUE(common::testing::AwaitValue(client->StateChannel(), [](bool up) { return up; }));
  ASSERT_TRUE(client->Close());
}

// One user message over the 16 MiB limit is dropped on its own: the link stays up and the next
// message arrives.
TEST_F(RelayTest, AMessageOverTheLimitIsDroppedAndTheLinkStays) {
  logs::Capture cap;
  auto client = start();
  auto reader = std::make_shared<client::RelayQueue>(16);
  ASSERT_TRUE(client->Receive(reader));
  ASSERT_TRUE(relay_.WaitConnected(kDeadline));
  ASSERT_TRUE(
      relay_.Request({{"op", "fill"}, {"bytes", common::websocket::kDefaultReadLimit + 1}}));
  const std::string after = R"({"event":"after"})";
  ASSERT_TRUE(relay_.Request({{"op", "send"}, {"text", after}}));
  auto next = reader->RecvFor(kDeadline);
  ASSERT_TRUE(next);
  EXPECT_EQ(**next, after);
  EXPECT_EQ(cap.Count("ClientImpl:receive:next reader: websocket: message over the read limit"),
            1u);
  EXPECT_FALSE(relay_.WaitTap("disconnected", 50ms));
  ASSERT_TRUE(client->Close());
}

TEST_F(RelayTest, FullReadQueueDropsAndLogsTheLastMessage) {
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  LoneLink link(relay_.Url());
  ClientImpl& impl = link.impl;
  ASSERT_TRUE(relay_.WaitConnected(kDeadline));
  ASSERT_TRUE(relay_.Request({{"op", "burst"}, {"count", 1025}}));
  // The last message's line comes once its drop was decided.
  ASSERT_TRUE(cap.AwaitCount("ClientImpl:receive:read buffer is full", 1));
  clock.Advance(std::chrono::seconds(10));
  const auto received = cap.AtSiteOf("ClientImpl:receive:received");
  EXPECT_EQ(received.written + received.leftOut, 1025u);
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

// Large messages are held up to kReadQueueBytes, however few they are; one that would take the
// bytes held past it is dropped as a full queue drops it, and the bytes come back as the held
// ones are let go.
TEST_F(RelayTest, ReadQueueHoldsAtMostItsBytes) {
  logs::Capture cap(logs::Level::INFO);
  LoneLink link(relay_.Url());
  ClientImpl& impl = link.impl;
  ASSERT_TRUE(relay_.WaitConnected(kDeadline));
  constexpr size_t kBig = 10 << 20;
  constexpr size_t kFit = kReadQueueBytes / kBig;
  const std::string dropped =
      "ClientImpl:receive:read buffer is full, dropping " + std::to_string(kBig) + " bytes";
  for (size_t i = 0; i < kFit + 2; ++i) {
    ASSERT_TRUE(relay_.Request({{"op", "fill"}, {"bytes", kBig}}));
  }
  ASSERT_TRUE(cap.AwaitCount(dropped, 2));
  ASSERT_EQ(impl.ReadChan().Len(), kFit);
  // Let go, the bytes are room again.
  while (impl.ReadChan().TryRecv()) {
  }
  ASSERT_TRUE(relay_.Request({{"op", "fill"}, {"bytes", kBig}}));
  auto next = impl.ReadChan().RecvFor(kDeadline);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->size(), kBig);
  EXPECT_EQ(cap.Count(dropped), 2u);
  ASSERT_TRUE(impl.Close());
}

TEST_F(RelayTest, FullSubscriberLosesMessagesWithAFewLines) {
  logs::Capture cap;
  auto client = start();
  auto slow = std::make_shared<client::RelayQueue>(64);
  auto reader = std::make_shared<client::RelayQueue>(1024);
  ASSERT_TRUE(client->Receive(slow));
  ASSERT_TRUE(client->Receive(slow));  // a queue is subscribed once
  ASSERT_TRUE(client->Receive(reader));
  EXPECT_TRUE(common::Is(client->Receive(nullptr).error(), ErrChannelIsNil));
  ASSERT_TRUE(relay_.WaitConnected(kDeadline));
  const auto envelope = [](int i) {
    return R"({"event":"b","data":)" + std::to_string(i) + R"(,"message":"","type":""})";
  };
  ASSERT_TRUE(relay_.Request({{"op", "burst"}, {"count", 100}, {"event", "b"}}));
  // The subscribers share the same bytes.
  auto first = reader->RecvFor(kDeadline);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, envelope(0));
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(reader->RecvFor(kDeadline)) << i;
  ASSERT_EQ(slow->Len(), 64u);
  for (int i = 0; i < 64; ++i) {
    auto a = slow->TryRecv();
    ASSERT_EQ(**a, envelope(i));
  }
  // 36 messages lost, each told of by a line: the site's budget holds them all.
  const std::string line = "BroadcastClient:receive:subscriber queue is full, dropping " +
                           std::to_string(envelope(99).size()) + " bytes";
  // The reader may have the last message before the slow queue's line of it is written.
  EXPECT_TRUE(cap.AwaitCount(line, 36));
  EXPECT_EQ(cap.Count(line), 36u);
  EXPECT_EQ(cap.Count("left out"), 0u);
  client->StopReceiving(reader);
  ASSERT_TRUE(relay_.Request({{"op", "burst"}, {"count", 1}, {"event", "b"}}));
  ASSERT_TRUE(slow->RecvFor(kDeadline));
  EXPECT_EQ(reader->Len(), 0u);
  ASSERT_TRUE(client->Close());
}

// A view that its reader leaves to fill: past its places it loses the other messages, but the
// newest start or stop takes the place of an older one, so the user's last word is there to read.
TEST_F(RelayTest, AFullViewKeepsTheNewestStartOrStop) {
  logs::Capture cap(logs::Level::INFO);
  auto client = start();
  auto view = std::make_shared<ViewQueue>(kViewQueueSize);
  client->ReceiveView(view);
  auto all = std::make_shared<client::RelayQueue>(8192);
  ASSERT_TRUE(client->Receive(all));
  ASSERT_TRUE(relay_.WaitConnected(kDeadline));
  const std::string start = R"({"event":"start","data":null})";
  const std::string stop = R"({"event":"stop","data":null})";
  constexpr int kFlood = 4001;  // the last one a start
  ASSERT_TRUE(
      relay_.Request({{"op", "flood"}, {"count", kFlood}, {"texts", {start, "x", stop, "x"}}}));
  // Offered to the views first: once the control subscriber holds every start and stop (it is
  // offered no other message), the view was offered them all.
  ASSERT_TRUE(common::testing::AwaitLen(*all, [](size_t n) { return n == (kFlood + 1) / 2; }));
  ASSERT_EQ(view->Len(), kViewQueueSize);
  std::string last;
  while (auto m = view->TryRecv()) last = **m;
  EXPECT_EQ(last, start);
  EXPECT_GE(cap.Count("BroadcastClient:receive:subscriber queue is full, dropping 1 bytes"), 1u);
  client->StopReceivingView(view);
  ASSERT_TRUE(client->Close());
}

TEST_F(RelayTest, EveryMessageLeavesAsABinaryFrame) {
  auto client = start();
  ASSERT_TRUE(relay_.WaitTap("connected", kDeadline));
  // Once the link is up, a direct write goes out on it.
  ASSERT_TRUE(common::testing::AwaitValue(client->StateChannel(), [](bool up) { return up; }));
  ASSERT_TRUE(client->WriteMessage("direct"));
  auto view = client->Connection();
  ASSERT_TRUE(view->WriteMessage(client::MessageType::Text, R"({"event":"x"})"));
  ASSERT_TRUE(view->WriteMessage(client::MessageType::Binary, std::string("\0\1", 2)));
  for (std::string want :
       {std::string("direct"), std::string(R"({"event":"x"})"), std::string("\0\1", 2)}) {
    auto tap = relay_.WaitTap("message", kDeadline);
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
  ASSERT_TRUE(relay_.WaitTap("connected", kDeadline));
  ASSERT_TRUE(client->StateChannel().Recv(common::Context()));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock.AwaitPending(2));  // the dial ticker and the ping
    clock.Advance(1999ms);
    EXPECT_FALSE(relay_.WaitTap("message", 30ms));
    clock.Advance(1ms);
    auto tap = relay_.WaitTap("message", kDeadline);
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
      {"close in the middle of a message", {{"op", "partial"}}, "", true},
  };
  logs::Capture cap;
  auto client = start();
  auto view = client->Connection();
  auto control = std::make_shared<client::RelayQueue>(16);
  ASSERT_TRUE(client->Receive(control));
  ASSERT_TRUE(relay_.WaitTap("connected", kDeadline));
  ASSERT_TRUE(client->StateChannel().Recv(common::Context()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.Clear();
    ASSERT_TRUE(relay_.WaitConnected(kDeadline));
    ASSERT_TRUE(relay_.Request(c.request));
    if (!c.linkEnds) {
      auto msg = view->NextReader();
      ASSERT_TRUE(msg) << msg.error().Message();
      EXPECT_EQ(msg->type, client::MessageType::Text);
      EXPECT_EQ(msg->data, c.delivered);
      EXPECT_EQ(cap.Count("ClientImpl:receive:next reader"), 0u);
      continue;
    }
    // The link ends and is dialled again at once, so the state feed, where the latest value
    // wins, may show it up again already: the relay's taps show the drop and the new link.
    ASSERT_TRUE(relay_.WaitTap("disconnected", kDeadline));
    ASSERT_TRUE(cap.AwaitCount("ClientImpl:receive:next reader: ", 1));
    EXPECT_EQ(cap.Count("ClientImpl:receive:next reader: "), 1u);
    ASSERT_TRUE(relay_.WaitTap("connected", kDeadline));
    EXPECT_TRUE(common::testing::AwaitValue(client->StateChannel(), [](bool up) { return up; }));
  }
  // Neither could be an envelope: a control subscriber is not offered them.
  EXPECT_EQ(control->Len(), 0u);
  ASSERT_TRUE(view->Close());
  ASSERT_TRUE(client->Close());
}

TEST_F(RelayTest, ViewReadsInterruptsAndCloses) {
  auto client = start();
  auto view = client->Connection();
  ASSERT_TRUE(relay_.WaitConnected(kDeadline));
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
    common::testing::Watched<bool> reading(false);
    common::Result<client::Message> got = common::Fail(common::Error("unset"));
    std::jthread reader([&] {
      reading.Set(true);
      got = view->NextReader();
    });
    // A reader that has not blocked yet when the interrupt comes takes it on its next read, so
    // either way it must see the interrupt; the short pause makes the blocked case the usual one.
    ASSERT_TRUE(reading.Await([](bool r) { return r; }));
    std::this_thread::sleep_for(2ms);
    view->Interrupt();
    ASSERT_TRUE(view->Close());
    reader.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(common::Is(got.error(), client::ErrInterrupted)) << got.error().Message();
  }
  ASSERT_TRUE(client->Close());
}

// The next state of the link, or nothing within limit.
std::optional<bool> nextState(BroadcastClient& client, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = common::WithTimeout(common::Context(), limit);
  auto state = client.StateChannel().Recv(ctx);
  cancel();
  if (!state) return std::nullopt;
  return *state;
}

// A relay that sends one invalid frame and then neither reads nor answers. The closing
// handshake that the frame starts has a time limit, so the link ends, is dialled again and
// serves; Close, even while the keep-alive writes wait behind the failed link, returns at once.
TEST_F(RelayTest, InvalidFrameThenSilenceEndsTheLinkWithinTheClosingLimit) {
  struct Case {
    const char* name;
    std::string frame;
    std::string reason;  // what the reader's error line ends with
  };
  const Case cases[] = {
      {"reserved opcode", std::string("\x83\x00", 2), "illegal opcode"},
      {"close frame with a 200-byte payload",
       std::string("\x88\x7e\x00\xc8", 4) + std::string(200, 'r'),
       "control frame size was invalid"},
      {"header announcing 2^40 bytes", std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10),
       "exceeded the locally configured limit"},
  };
  logs::Capture cap;
  const common::testing::ThreadCheck threads;
  {
    auto client = start({.dialInterval = 50ms, .pingInterval = 10ms});
    ASSERT_EQ(nextState(*client, 5s), true);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      cap.Clear();
      ASSERT_TRUE(relay_.Request({{"op", "raw"}, {"base64", common::Base64Encode(c.frame)}}));
      auto sent = std::chrono::steady_clock::now();
      // The state feed keeps only its last value: a link that ends and is dialled again before
      // this thread looks shows only "up", so the reader's error line tells that the link ended.
      const std::string ended = "ClientImpl:receive:next reader: ";
      ASSERT_TRUE(cap.AwaitCount(ended, 1, 10s));
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
      auto lines = cap.Messages(ended);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with(c.reason)) << lines[0];
      std::optional<bool> state;
      while ((state = nextState(*client, 5s)) == false) {
      }
      ASSERT_EQ(state, true);
      // The link is stored before its state is published: a write finds it.
      ASSERT_TRUE(client->WriteMessage("after"));
    }
    ASSERT_TRUE(relay_.Request({{"op", "raw"}, {"base64", common::Base64Encode("\x83\x00")}}));
    std::this_thread::sleep_for(50ms);  // keep-alive writes now queue behind the failed link
    auto closing = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 2500ms);
  }
  EXPECT_TRUE(threads.Ended());
  EXPECT_EQ(cap.Count("use of closed connection"), 0u);
}

TEST(RedactUrlTest, KeepsSchemeHostPortAndPath) {
  EXPECT_EQ(redactURL("wss://u:p@relay.example.com:8443/s/1?token=t#f"),
            "wss://relay.example.com:8443/s/1");
  EXPECT_EQ(redactURL("ws://h:bad/"), "<invalid url>");
}

}  // namespace
}  // namespace vesk::bcClient
