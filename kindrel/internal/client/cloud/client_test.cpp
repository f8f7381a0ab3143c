/*
 * Runs a real Client and its Websocket against a scripted fake cloud and checks three outputs: the
 * link states published on the state feed, the messages queued for the coordinator, and the
 * captured log. The fixture builds the client and keeps a raw pointer to its Websocket, so tests
 * can wait for the reconnect loop to end. Tests about retry counts use a manual clock and move it
 * one beat per dial; the others run on the system clock, mostly with a 50 ms beat. Secrets planted
 * in keys, signatures, tokens and passwords are searched for in the log afterwards.
 */
#include "kindrel/internal/client/cloud/client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/testing.hpp"
#include "kindrel/logs/capture.hpp"
#include "tools/fakecloud/fake_cloud.hpp"

namespace kindrel::client::cloud {
namespace {

using namespace std::chrono_literals;

// The default key of the clients built here. ExpectNoSecretsLogged searches the log for this exact
// text, so it must not occur in ordinary log lines.
constexpr const char* kKey = "api-KEY-do-not-log-7f3a";
// Upper bound for a wait, not a delay: a wait returns as soon as its event comes, and only a
// failing test spends the full 10 s.
constexpr auto kWait = 10s;

// The next published state, or the time-out as an error.
common::Result<LinkState> NextState(common::Feed<LinkState>& feed) {
  auto [ctx, cancel] = common::WithTimeout(common::Context(), kWait);
  auto st = feed.Recv(ctx);
  cancel();
  return st;
}

// A state is an optional error: empty means the link is up, so a null want asks for "connected". A
// time-out from NextState matches neither form, so a missing state cannot pass as a connected one.
bool IsState(const common::Result<LinkState>& got, const common::Error* want) {
  if (!got) return false;
  if (want == nullptr) return !got->has_value();
  return got->has_value() && common::Is(**got, *want);
}

// Members are destroyed in reverse order, so the log capture, declared first, outlives the fake
// cloud. Clients are locals of the tests and are gone before either of them.
class CloudLink : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
  // started cloud.
  void SetUp() override { ASSERT_TRUE(cloud_.Start(kKey)); }

  // The fake cloud's certificate comes from its own CA, which the dialer has to be given.
  // Environment proxies are turned off so that the machine's settings cannot divert the dial.
  common::websocket::Options TrustingOptions() {
    common::websocket::Options options;
    options.proxyFromEnvironment = false;
    options.extraRootCertificates = tools::fakecloud::FakeCloud::CaPem();
    return options;
  }

  // A client over the fake cloud; the websocket stays reachable through websocket_.
  std::unique_ptr<Client> NewClient(common::Clock& clock, common::Duration beat,
                                    common::Duration ping, std::string key = kKey,
                                    std::optional<common::websocket::Options> options = {}) {
    // The URL carries a query on purpose: one test checks that it reaches the cloud in the path,
    // another that it stays out of the log.
    auto ws = std::make_unique<Websocket>(
        std::make_shared<WebsocketDialer>(options ? *options : TrustingOptions()),
        cloud_.Url("/ws/kindrel?region=eu"), ClientInfo{"1.2.3", "b42", "kid-1", std::move(key)},
        beat, ping, clock);
    // Taken before the move, because the Client then owns the Websocket. The pointer is valid only
    // while that client lives, and building another client replaces it.
    websocket_ = ws.get();
    return std::make_unique<Client>(std::move(ws));
  }

  // One tick of the manual beat: waits for the loop to arm its timer, then moves past it.
  void Tick(common::ManualClock& clock, common::Duration beat) {
    // Advancing before the timer is armed would move time past nothing, and the loop would then
    // wait for a beat that never comes. A failed assertion leaves only this helper, not the
    // calling test.
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(beat);
  }

  // Covers the signatures of attempts taken through NextAttempt only. A test that never calls it
  // checks just the key and the planted texts.
  void ExpectNoSecretsLogged(const std::vector<std::string>& planted = {}) {
    std::string log = capture_.Text();
    EXPECT_EQ(log.find(kKey), std::string::npos);
    for (const std::string& s : planted) EXPECT_EQ(log.find(s), std::string::npos) << s;
    for (const std::string& s : signatures_) EXPECT_EQ(log.find(s), std::string::npos);
  }

  // Takes the next attempt tap and keeps its signature for ExpectNoSecretsLogged.
  nlohmann::json NextAttempt() {
    // ASSERT macros need a function returning void, so a time-out is recorded with EXPECT and a
    // null JSON value is handed back.
    auto tap = cloud_.WaitTap("attempt", kWait);
    EXPECT_TRUE(tap);
    if (!tap) return {};
    signatures_.push_back((*tap)["headers"].value("x-signature", std::string()));
    return *tap;
  }

  logs::Capture capture_;
  tools::fakecloud::FakeCloud cloud_;
  Websocket* websocket_ = nullptr;
  // Waits until the websocket's reconnect loop has ended for good.
  bool AwaitRetryEnd() {
    return common::testing::AwaitSignalled(
        [&](auto fn) { return websocket_->OnRetryEnd(std::move(fn)); },
        [&] { return !websocket_->Retrying(); }, kWait);
  }
  std::vector<std::string> signatures_;
};

// The script answers once with the refusal and would accept a later dial with 101. A loop that
// wrongly retried would therefore show up as a second attempt or as a timer still pending.
TEST_F(CloudLink, RefusalsThatEndRetryingAtOnce) {
  struct Case {
    const char* answer;
    const common::Error* state;
    const char* line;
  };
  const Case cases[] = {
      {"401", &ErrUnauthorized, "Websocket: cloud rejected the authorization"},
      {"429", &ErrTooManyRequests, "Websocket: the cloud has rate limited your connections"},
  };
  const common::Duration beat = 10s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(cloud_.Script({c.answer}, "101"));
    // The fake cloud is shared by the cases and its counter keeps running, so each case compares
    // with the count it started from.
    int before = cloud_.Attempts().value();
    // The client is given a reference to this clock. Declaring the clock first makes it outlive
    // the client.
    common::ManualClock clock;
    auto client = NewClient(clock, beat, 5s);
    client->StartConnect(common::Context());
    Tick(clock, beat);
    EXPECT_TRUE(IsState(NextState(client->StateChannel()), c.state));
    ASSERT_TRUE(AwaitRetryEnd());
    // No timer is left armed, so advancing the clock further could not start another dial.
    EXPECT_EQ(clock.Pending(), 0u);
    EXPECT_EQ(cloud_.Attempts().value(), before + 1);
    EXPECT_EQ(
        capture_.Count(std::string("Websocket: handshake rejected with status(") + c.answer + ")"),
        1u);
    EXPECT_EQ(capture_.Count(c.line), 1u);
  }
  ExpectNoSecretsLogged();
}

// Five conflicts stay one below the limit of six, then a success must clear the count. If it did
// not, the first conflict after the reconnect would be the sixth and the loop would end too early.
TEST_F(CloudLink, SixConflictsEndRetryingAtTheSeventhTickASuccessResetsTheCount) {
  const common::Duration beat = 10s;
  // Answers are used up in order: five 409, one 101, six 409. The fallback is 409 too, so a
  // thirteenth dial would be refused as well and show in the attempt count.
  std::vector<std::string> script(5, "409");
  script.push_back("101");
  script.insert(script.end(), 6, "409");
  ASSERT_TRUE(cloud_.Script(script, "409"));
  common::ManualClock clock;
  auto client = NewClient(clock, beat, 5s);
  client->StartConnect(common::Context());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Tick(clock, beat);
    NextAttempt();
    EXPECT_TRUE(IsState(NextState(client->StateChannel()), &ErrConflict));
  }
  Tick(clock, beat);
  EXPECT_TRUE(IsState(NextState(client->StateChannel()), nullptr));
  // The cloud drops the link so that dialing resumes. The drop uses up none of the six conflicts:
  // all six are still expected after it.
  ASSERT_TRUE(cloud_.Request({{"op", "terminate"}}));
  EXPECT_TRUE(IsState(NextState(client->StateChannel()), &ErrConnection));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Tick(clock, beat);
    EXPECT_TRUE(IsState(NextState(client->StateChannel()), &ErrConflict));
  }
  Tick(clock, beat);  // the seventh tick after the success: no attempt
  ASSERT_TRUE(AwaitRetryEnd());
  // 5 conflicts, 1 success and 6 conflicts make 12 attempts over 13 ticks. The conflict line is
  // logged for 5 + 6 = 11 of them.
  EXPECT_EQ(cloud_.Attempts().value(), 12);
  EXPECT_EQ(capture_.Count("Websocket: many reconnection errors, please fix the problem described "
                           "above and restart."),
            1u);
  EXPECT_EQ(capture_.Count("Websocket: your .qkf file is already in use"), 11u);
  ExpectNoSecretsLogged();
}

// Unlike 401 and 429, these failures leave the loop running: two in a row are each published, and
// the third dial connects. Two stay below the limit of six, so the counted kinds do not end the
// loop here either.
TEST_F(CloudLink, CountedAndPlainFailuresKeepRetrying) {
  struct Case {
    const char* answer;
    const common::Error* state;
    const char* line;
  };
  const Case cases[] = {
      {"404", &ErrAuthentication, "Websocket: your .qkf file have incorrect key"},
      {"426", &ErrOutdated, "Websocket: your Quelda Kindrel version is outdated"},
      {"500", &ErrConnection, "Websocket: no connection(wss://localhost:"},
      {"refused", &ErrConnection, "Websocket: no connection(wss://localhost:"},
  };
  const common::Duration beat = 10s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(cloud_.Script({c.answer, c.answer}, "101"));
    common::ManualClock clock;
    auto client = NewClient(clock, beat, 5s);
    client->StartConnect(common::Context());
    for (int i = 0; i < 2; ++i) {
      Tick(clock, beat);
      EXPECT_TRUE(IsState(NextState(client->StateChannel()), c.state));
    }
    Tick(clock, beat);
    EXPECT_TRUE(IsState(NextState(client->StateChannel()), nullptr));
    // At least two, not exactly two, because the last two cases share one log line: after the 500
    // case it is there twice, after the refused one four times.
    EXPECT_GE(capture_.Count(c.line), 2u);
  }
  for (const std::string& line : capture_.Messages("Websocket: no connection(")) {
    EXPECT_EQ(line.find('?'), std::string::npos) << line;  // the URL's query stays out
  }
}

// The first client signs with a wrong key, so the cloud sees the dial and rejects it. The second
// has the right key but does not know the fake's CA.
TEST_F(CloudLink, AnotherKeyIsRefusedAndAnUntrustedCertificateToo) {
  const common::Duration beat = 10s;
  {
    common::ManualClock clock;
    auto client = NewClient(clock, beat, 5s, "another-key");
    client->StartConnect(common::Context());
    Tick(clock, beat);
    EXPECT_EQ(NextAttempt().value("signature", std::string()), "bad");
    EXPECT_TRUE(IsState(NextState(client->StateChannel()), &ErrUnauthorized));
  }
  {
    common::websocket::Options plain;
    plain.proxyFromEnvironment = false;
    common::ManualClock clock;
    auto client = NewClient(clock, beat, 5s, kKey, plain);
    int before = cloud_.Attempts().value();
    client->StartConnect(common::Context());
    Tick(clock, beat);
    EXPECT_TRUE(IsState(NextState(client->StateChannel()), &ErrConnection));
    // The TLS handshake fails before the upgrade request is sent, so the cloud counts no attempt,
    // and the state is a plain connection error, not an authorization one.
    EXPECT_EQ(cloud_.Attempts().value(), before);
  }
  ExpectNoSecretsLogged({"another-key"});
}

TEST_F(CloudLink, PingsAreExactAndASilentCloudEndsTheLinkOnTheBeat) {
  // A read deadline (twice the ping) that a loaded machine's pongs still meet.
  const auto beat = 1200ms;
  // The read deadline is then 600 ms, and the beat of 1200 ms leaves time to switch the cloud's
  // answers back on before the next dial.
  const auto ping = 300ms;
  auto client = NewClient(common::SystemClock(), beat, ping);
  client->StartConnect(common::Context());
  auto attempt = NextAttempt();
  EXPECT_EQ(attempt.value("signature", std::string()), "ok");
  EXPECT_EQ(attempt.value("path", std::string()), "/ws/kindrel?region=eu");
  ASSERT_TRUE(IsState(NextState(client->StateChannel()), nullptr));
  auto tap = cloud_.WaitTap("message", kWait);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->value("text", std::string()), R"({ "event": "ping" })");
  EXPECT_FALSE(tap->value("binary", true));
  // Answered pings keep the link up past the read deadline.
  ASSERT_TRUE(cloud_.WaitTap("message", kWait));
  // Four pings, 300 ms apart, span about 900 ms, which is more than the 600 ms deadline. With no
  // state pending after them, the pongs must have extended it.
  ASSERT_TRUE(cloud_.WaitTap("message", kWait));
  ASSERT_TRUE(cloud_.WaitTap("message", kWait));
  EXPECT_FALSE(client->StateChannel().Pending());

  ASSERT_TRUE(cloud_.Silent(true));
  auto silentFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(IsState(NextState(client->StateChannel()), &ErrConnection));
  // The last pong may be up to one ping interval old when the silence starts, so of the 600 ms
  // deadline at least about 300 ms remain. An earlier end would have another cause.
  EXPECT_GE(std::chrono::steady_clock::now() - silentFrom, ping);
  ASSERT_TRUE(cloud_.Silent(false));
  NextAttempt();
  EXPECT_TRUE(IsState(NextState(client->StateChannel()), nullptr));
  ExpectNoSecretsLogged();
}

TEST_F(CloudLink, MessagesBothWays) {
  auto client = NewClient(common::SystemClock(), 50ms, 5s);
  // Written before StartConnect, so there is no connection: the message is lost with a debug line
  // and is not sent after the link comes up.
  client->WriteMessage(commands::DeviceList({}, std::nullopt));
  EXPECT_EQ(capture_.Count("Client: write message(no Connection)"), 1u);
  client->StartConnect(common::Context());
  ASSERT_TRUE(IsState(NextState(client->StateChannel()), nullptr));

  client->WriteMessage(commands::DeviceList({{"ZRN1", "10.0.0.2", "50001", false}}, std::nullopt));
  EXPECT_EQ(cloud_.NextMessage(kWait).value_or(""),
            R"({"event":"device-list","data":{"devices":[{"serial":"ZRN1","ip":"10.0.0.2",)"
            R"("port":"50001","isBusy":false}]}})");

  // These two are sent ahead of the commands. As the first record received below is the start,
  // they were skipped without taking a place in the queue.
  ASSERT_TRUE(cloud_.Event("pong"));
  ASSERT_TRUE(cloud_.Event("socket-connected", "{}"));
  ASSERT_TRUE(cloud_.Event("start-connection",
                           R"({"deviceId":"ZRN1","url":"wss://relay/x","iceServers":[{"host":"t",)"
                           R"("port":3478,"username":"u","password":"ice-PASS-1","type":"turn"}],)"
                           R"("mode":"MULTIPLE","token":"tok-SECRET-1","options":{"tx":true}})"));
  ASSERT_TRUE(cloud_.Event("device-blocked", R"({"serial":"ZRN9"})"));
  auto first = client->Received().RecvFor(kWait);
  ASSERT_TRUE(first);
  const auto* start = std::get_if<commands::Start>(&*first);
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->IsSharing());
  EXPECT_EQ(start->Token.value_or(""), "tok-SECRET-1");
  auto second = client->Received().RecvFor(kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<commands::DeviceBlocked>(*second).Serial, "ZRN9");
  EXPECT_EQ(client->Received().Len(), 0u);
  // The token was seen in the decoded record above, so its absence from the log means it was held
  // back, not that it never arrived.
  ExpectNoSecretsLogged({"tok-SECRET-1", "ice-PASS-1"});

  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(common::Is(client->Close().error(), ErrClientClosed));
  ASSERT_TRUE(AwaitRetryEnd());
}

// Each case takes one way out of the message handling: an envelope that does not decode, a known
// event without data, data that does not fit its record, or an unknown event. Each must leave one
// line without the secrets planted in the text.
TEST_F(CloudLink, MalformedMessagesAreDroppedWithoutShowingTheirText) {
  auto client = NewClient(common::SystemClock(), 50ms, 5s);
  client->StartConnect(common::Context());
  ASSERT_TRUE(IsState(NextState(client->StateChannel()), nullptr));
  struct Case {
    const char* text;
    const char* line;
  };
  // The numbers in the expected lines are byte counts. The start with null data is 40 bytes long
  // as a whole and the one without the member 28; for the unknown event only the data is counted,
  // 24 bytes.
  const Case cases[] = {
      {R"(not json tok-SECRET-2 ice-PASS-2)", "Client: unmarshalling command("},
      {R"([{"event":"start-connection","data":{"token":"tok-SECRET-3"}}])",
       "Client: unmarshalling command("},
      {R"({"event":7,"data":{"token":"tok-SECRET-4"}})", "Client: unmarshalling command("},
      {R"({"event":"start-connection","data":null})",
       "Client: command(start-connection) without data(40)"},
      {R"({"event":"start-connection"})", "Client: command(start-connection) without data(28)"},
      {R"({"event":"start-connection","data":{"token":"tok-SECRET-5","iceServers":[{"port":"x",)"
       R"("password":"ice-PASS-5"}]}})",
       "Client: unmarshalling command args(start-connection)(json: cannot unmarshal string into "
       "field iceServers.port of type int32)"},
      {R"({"event":"device-blocked","data":{"serial":5}})",
       "Client: unmarshalling command args(device-blocked)"},
      {R"({"event":"peer-gone","data":{"token":"tok-SECRET-6"}})",
       "Client: data in unknown event(24 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Several cases expect the same line, so the count is compared with its value before the send.
    // Messages are handled on the link's read loop, hence the wait before the exact check.
    size_t before = capture_.Count(c.line);
    ASSERT_TRUE(cloud_.SendText(c.text));
    EXPECT_TRUE(capture_.AwaitCount(c.line, before + 1, kWait)) << capture_.Text();
    EXPECT_EQ(capture_.Count(c.line), before + 1) << capture_.Text();
  }
  EXPECT_EQ(capture_.Count("Client: unknown command(peer-gone)"), 1u);
  EXPECT_EQ(client->Received().Len(), 0u);

  // Only 64 undelivered messages wait; the rest wait in the link until there is room, none is
  // lost.
  ASSERT_TRUE(cloud_.Request({{"op", "burst"},
                              {"count", 70},
                              {"text", R"({"event":"device-blocked","data":{"serial":"A{i}"}})"}}));
  // With 64 records queued, the read loop is stuck handing over the 65th and reads no further.
  // That must not look like a lost link, so no state may be pending.
  EXPECT_TRUE(common::testing::AwaitLen(
      client->Received(), [](size_t n) { return n == kReceivedQueueSize; }, kWait));
  EXPECT_FALSE(client->StateChannel().Pending());
  for (int i = 0; i < 70; ++i) {
    auto got = client->Received().RecvFor(kWait);
    ASSERT_TRUE(got) << i;
    // The cloud numbers the serials from A0 to A69. Receiving them in this order shows that the
    // stalled messages were neither lost nor reordered.
    EXPECT_EQ(std::get<commands::DeviceBlocked>(*got).Serial, common::Sprintf("A%d", i));
  }
  EXPECT_FALSE(client->StateChannel().Pending());
  ExpectNoSecretsLogged({"tok-SECRET-2", "ice-PASS-2", "tok-SECRET-3", "tok-SECRET-4",
                         "tok-SECRET-5", "ice-PASS-5", "tok-SECRET-6"});
}

// Handle runs on the test's own thread, so a record is queued, or refused, by the time it returns.
// Both sides of a limit are tried: the limit itself is accepted, one byte more is not.
TEST_F(CloudLink, TextsOverTheirLimitsAreRefusedWithAWarning) {
  auto client = NewClient(common::SystemClock(), 50ms, 5s);  // not connected: fed by hand
  auto text = [](size_t n) { return std::string(n, 's'); };
  auto ice = [](const std::string& field, size_t n) {
    return R"({"event":"start-connection","data":{"deviceId":"A","iceServers":[{")" + field +
           R"(":")" + std::string(n, 'i') + R"("}]}})";
  };
  std::string manyIce = R"({"event":"start-connection","data":{"deviceId":"A","iceServers":[)";
  // The loop includes the limit, so it writes 33 empty servers where 32 are allowed. Their fields
  // are empty, so only the number of servers can cause the refusal.
  for (size_t i = 0; i <= commands::kMaxIceServers; ++i) manyIce += (i ? ",{}" : "{}");
  manyIce += "]}}";
  struct Case {
    const char* name;
    std::string message;
    bool taken;
  };
  const Case cases[] = {
      {"serial at the limit",
       R"({"event":"device-blocked","data":{"serial":")" + text(commands::kMaxSerialBytes) +
           R"("}})",
       true},
      {"serial one byte over",
       R"({"event":"device-blocked","data":{"serial":")" + text(commands::kMaxSerialBytes + 1) +
           R"("}})",
       false},
      {"a 4.5 MB serial",
       R"({"event":"device-blocked","data":{"serial":")" + text(4'500'000) + R"("}})", false},
      {"start's device over",
       R"({"event":"start-connection","data":{"deviceId":")" + text(commands::kMaxSerialBytes + 1) +
           R"("}})",
       false},
      {"url at the limit",
       R"({"event":"start-connection","data":{"deviceId":"A","url":")" +
           text(commands::kMaxTextBytes) + R"("}})",
       true},
      {"url over",
       R"({"event":"start-connection","data":{"deviceId":"A","url":")" +
           text(commands::kMaxTextBytes + 1) + R"("}})",
       false},
      {"token over",
       R"({"event":"start-connection","data":{"deviceId":"A","token":")" +
           text(commands::kMaxTextBytes + 1) + R"("}})",
       false},
      {"mode over",
       R"({"event":"start-connection","data":{"deviceId":"A","mode":")" +
           text(commands::kMaxTextBytes + 1) + R"("}})",
       false},
      {"ice host over", ice("host", commands::kMaxTextBytes + 1), false},
      {"ice password over", ice("password", commands::kMaxTextBytes + 1), false},
      {"ice username at the limit", ice("username", commands::kMaxTextBytes), true},
      {"too many ice servers", manyIce, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t warned = capture_.Count("refused(text too long");
    client->Handle(c.message);
    // Taking the record right away also keeps the queue from filling up, which would make a later
    // Handle wait.
    auto got = client->Received().TryRecv();
    EXPECT_EQ(got.has_value(), c.taken);
    EXPECT_EQ(capture_.Count("refused(text too long"), warned + (c.taken ? 0 : 1));
  }
  // The warning names the field and its size, never the text.
  EXPECT_LT(capture_.Text().size(), 4096u);
  EXPECT_EQ(capture_.Count("Client: command(device-blocked) refused(text too long: serial of "
                           "4500000 bytes, at most 64)"),
            1u);
}

// The 4096 bytes exceed the read limit of 1024. An oversized message is not skipped: it costs the
// connection, and the loop dials again.
TEST_F(CloudLink, AMessageOverTheReadLimitEndsTheLink) {
  auto options = TrustingOptions();
  options.readLimit = 1024;
  auto client = NewClient(common::SystemClock(), 50ms, 5s, kKey, options);
  client->StartConnect(common::Context());
  ASSERT_TRUE(IsState(NextState(client->StateChannel()), nullptr));
  ASSERT_TRUE(cloud_.Request({{"op", "fill"}, {"bytes", 4096}}));
  EXPECT_TRUE(IsState(NextState(client->StateChannel()), &ErrConnection));
  EXPECT_TRUE(IsState(NextState(client->StateChannel()), nullptr));  // back on the next beat
}

// The client is not closed here, so the end of the loop and the disconnect seen by the cloud come
// from the context alone.
TEST_F(CloudLink, CancelingTheContextEndsEveryTask) {
  auto client = NewClient(common::SystemClock(), 50ms, 5s);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  client->StartConnect(ctx);
  ASSERT_TRUE(IsState(NextState(client->StateChannel()), nullptr));
  cancel();
  EXPECT_TRUE(AwaitRetryEnd());
  EXPECT_TRUE(cloud_.WaitTap("disconnected", kWait));
}

// The service ends while the cloud has not answered a dial yet: a normal end, no error line.
TEST_F(CloudLink, AStopDuringADialIsNoError) {
  ASSERT_TRUE(cloud_.Script({"hold"}));
  auto client = NewClient(common::SystemClock(), 50ms, 5s);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  client->StartConnect(ctx);
  // The attempt shows that the dial has reached the cloud. Cancelling before that could end the
  // loop while it still waits for its beat, and the held dial would go untested.
  ASSERT_TRUE(NextAttempt().contains("headers"));
  cancel();
  EXPECT_TRUE(AwaitRetryEnd());
  EXPECT_EQ(capture_.Text().find("[ERROR]"), std::string::npos) << capture_.Text();
}

}  // namespace
}  // namespace kindrel::client::cloud
