/*
 * Drives the local web server over real loopback sockets and checks what comes back: routes, JSON
 * texts, header checks, connection and stream limits, timeouts, start and stop. The LocalApi
 * fixture runs one server over a set of doubles, so a test changes a double and reads the effect
 * through HTTP. Plain requests go through the HTTP client; malformed bytes, slow peers and held
 * connections go through RawClient, which sends exactly what it is given. A test that needs other
 * limits calls stop() and then start(config) before it opens any connection. ManualTime puts the
 * same server on a clock moved by hand, and EventStream builds on that; there a timer has to be
 * armed before the clock is advanced.
 */
#include "kindrel/internal/service/web.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <filesystem>
#include <thread>

#include "common/testing.hpp"
#include "common/text.hpp"
#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/service/testing.hpp"
#include "kindrel/logs/capture.hpp"

namespace kindrel::service {
namespace {

using namespace std::chrono_literals;
using models::LockableDevice;
using testing::RawClient;

// Each test gets its own doubles and its own server. Tests that replace the server keep the
// doubles, so what they set in the registry or the updater outlives a stop() and start().
class LocalApi : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  // The build and the host name are overwritten whatever the caller's config holds, because tests
  // compare the version text and use the machine name as a Host. Port 0 lets the system pick a
  // free port, which is read back with web_->Port(). A failed ASSERT here leaves only this helper,
  // not a test body that called it.
  void start(WebConfig config = {}) {
    config.build = handlers::BuildInfo{"2.0.0", "202612041223", 4242};
    config.hostName = "kindrel-box";
    web_ = std::make_unique<testing::RunningWeb>(d_, 0, std::move(config));
    ASSERT_TRUE(web_->Listening());
  }
  void stop() {
    // A test may have stopped the server itself before TearDown calls this again; the null check
    // makes the second call do nothing.
    if (!web_) return;
    EXPECT_TRUE(web_->Stop());
    web_.reset();
  }

  httpclient::Response request(const std::string& method, const std::string& path,
                               const std::string& body = "", httpclient::Headers headers = {}) {
    httpclient::Options o;
    // A proxy named in the environment would otherwise be able to take these loopback requests and
    // answer in the server's place.
    o.proxyFromEnvironment = false;
    httpclient::Client client(o);
    std::string url = "http://127.0.0.1:" + std::to_string(web_->Port()) + path;
    // A new client for each call, so no test depends on a connection left by an earlier request. A
    // transport failure is recorded here and an empty response returned, so the caller goes on and
    // its own comparisons fail too.
    auto r = client.Do(common::Context(), {method, url, std::move(headers), body});
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().Message());
    return r ? *r : httpclient::Response{};
  }
  // The update handler answers 415 to a body that is not declared as JSON, and request() adds no
  // content type by itself.
  httpclient::Response postJson(const std::string& path, const std::string& body) {
    return request("POST", path, body, {{"Content-Type", "application/json"}});
  }
  // The subscription is made on the server's task after the headers went out.
  bool awaitSubscribers(size_t n) {
    // The count has to equal n exactly, so the same helper waits for streams to come (2) and for
    // them to go (0).
    return common::testing::AwaitSignalled(
        [&](auto fn) { return events_.OnSubscribersChange(std::move(fn)); },
        [&] { return events_.Subscribers() == n; });
  }
  // The first match wins. A header that is missing gives an empty string, just as one with an
  // empty value does.
  std::string header(const httpclient::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (common::EqualFold(k, name)) return v;
    }
    return {};
  }

  // Declared first: the references below are bound to its parts, and members are destroyed in
  // reverse order, so the server goes before the doubles it was built on.
  testing::Doubles d_;
  testing::FakeRegistry& registry_ = d_.registry;
  events::Broadcaster& events_ = d_.events;
  testing::FakeUpdater& updater_ = d_.updater;
  std::unique_ptr<testing::RunningWeb> web_;
};

// Shows the order of the routing rules. A known API path with a wrong method gives 405 and no
// body, an unknown path under /api/ gives a JSON 404 whatever the method, and paths outside /api/
// and /static/ get the page itself, so a reload of /devices/some works.
TEST_F(LocalApi, RoutesAndMethods) {
  for (const char* path : {"/api/devices", "/api/kindrel", "/api/status", "/api/version",
                           "/api/location", "/api/events", "/api/update"}) {
    SCOPED_TRACE(path);
    auto r = request("PUT", path, "x");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
  }
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = request(method, "/api/nothing/here");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"status":"error","code":"NOT_FOUND","message":"unknown API method"})");
  }
  // The port is known only once the server listens, and the page has it written in, so the
  // expected text is built from the running server.
  std::string port = std::to_string(web_->Port());
  for (const char* path : {"/", "/devices/some?x=1", "/index.html"}) {
    SCOPED_TRACE(path);
    auto r = request("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("window.KINDREL_PORT = " + port + ";"), std::string::npos);
    EXPECT_NE(r.body.find(R"(window.KINDREL_ACCOUNT = {"en":"https://cloud.quelda.example/en/)"),
              std::string::npos);
  }
  auto css = request("GET", "/static/styles.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(header(css, "Content-Type"), "text/css; charset=utf-8");
  // Under /static/ a missing file is a 404 and does not fall back to the page; the bare directory
  // is treated the same way.
  EXPECT_EQ(request("GET", "/static/nothing.js").status, 404);
  EXPECT_EQ(request("GET", "/static/").status, 404);
}

TEST_F(LocalApi, StateVersionAndEmptyDeviceLists) {
  auto state = request("GET", "/api/kindrel");
  EXPECT_EQ(state.body, R"({"state":"ok"})");
  EXPECT_EQ(header(state, "Content-Type"), "application/json");
  EXPECT_EQ(request("GET", "/api/version").body,
            R"({"version":"Current version: 2.0.0 Build:202612041223"})");
  // An empty registry has to be written as an empty array, not as null.
  EXPECT_EQ(request("GET", "/api/devices").body, "[]");
  auto status = common::json::Decode<handlers::StatusBody>(request("GET", "/api/status").body);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->devices.empty());
  // Looked up in the raw text as well, because the decoded empty vector alone does not show how
  // the list was written.
  EXPECT_NE(request("GET", "/api/status").body.find(R"("devices":[])"), std::string::npos);
  EXPECT_EQ(status->version, "2.0.0");
  EXPECT_EQ(status->build, "202612041223");
  EXPECT_EQ(status->pid, 4242);
  EXPECT_EQ(status->port, web_->Port());
  EXPECT_EQ(status->cloud, "ok");
  EXPECT_EQ(status->update.latest, "");
  EXPECT_TRUE(status->update.autoUpdate);
  // The closing Z marks the time as UTC.
  EXPECT_TRUE(status->startedAt.ends_with("Z"));
}

TEST_F(LocalApi, StatusCarriesTheDevicesAndTheUpdate) {
  // The three flags are busy, blocked and banned, in that order, as the expected JSON below shows.
  // The first device is busy; the second is blocked and has no address.
  registry_.Set({{"QZR05-1", "192.168.1.5", "50001", true, false, false},
                 {"QZR02-7", "", "", false, true, false}});
  // Changes only the named fields of the double's status. Enabled, auto and mandatory keep their
  // defaults, which the expected text below includes.
  updater_.Update([](auto& s) {
    s.latest = "2.1.0";
    s.available = true;
    s.state = "error";
    s.error = "download failed";
  });
  auto body = request("GET", "/api/status").body;
  // The search is on the text, so the order of the keys and the absence of spaces are checked too.
  EXPECT_NE(body.find(R"("devices":[{"serial":"QZR05-1","ip":"192.168.1.5","port":"50001",)"
                      R"("isBusy":true,"isBlocked":false,"isBanned":false},)"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("update":{"enabled":true,"auto":true,"available":true,)"
                      R"("mandatory":false,"latest":"2.1.0","state":"error",)"
                      R"("error":"download failed"}})"),
            std::string::npos)
      << body;
  // Said only when the settings could not be read at the start.
  EXPECT_EQ(body.find("settingsError"), std::string::npos);
  // Once set, the problem becomes the last key of the document, after the update object, which is
  // why the check is on the end of the body.
  registry_.SetSettingsProblem("read /x/settings.json: larger than 16777216 bytes");
  body = request("GET", "/api/status").body;
  EXPECT_TRUE(
      body.ends_with(R"(},"settingsError":"read /x/settings.json: larger than 16777216 bytes"})"))
      << body;
}

// The list and the status document are written in pieces, the banned devices' part from one
// shared text: each is the document the codec writes of the whole, and a new ban list is seen.
TEST_F(LocalApi, DeviceListsInPiecesAreTheWholeDocuments) {
  const std::vector<LockableDevice> shown{{"QZR05-1", "192.168.1.5", "50001", true, false, false},
                                          {"QZR02-7", "", "", false, true, false}};
  // The angle brackets and quotes in these serials are written as escapes, so the separately
  // written part for the banned devices has to escape just as the codec does.
  const std::vector<LockableDevice> banned{{"QZR09-<1>", "10.0.0.9", "50001", false, false, true},
                                           {"QZR09-\"2\"", "", "", false, false, true}};
  struct Case {
    const char* name;
    std::vector<LockableDevice> shown;
    std::vector<LockableDevice> banned;
  };
  // Run in this order against one registry. The empty lists try the comma between the two parts,
  // and the last case follows "both" so that a text kept from two bans would show up where only
  // one is left.
  const Case cases[] = {
      {"none", {}, {}},
      {"found and locked only", shown, {}},
      {"banned only", {}, banned},
      {"both", shown, banned},
      {"both, one ban less", shown, {banned[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.Set(c.shown);
    registry_.SetBanned(c.banned);
    auto all = c.shown;
    // The banned devices follow the others; the expected text depends on this order.
    all.insert(all.end(), c.banned.begin(), c.banned.end());
    EXPECT_EQ(request("GET", "/api/devices").body, *common::json::Encode(all));
    std::string status = request("GET", "/api/status").body;
    auto decoded = common::json::Decode<handlers::StatusBody>(status);
    ASSERT_TRUE(decoded) << status;
    EXPECT_EQ(decoded->devices, all);
    // Decoding hides differences in spacing, key order and escapes, so the decoded document is
    // encoded again and compared with the original bytes.
    EXPECT_EQ(*common::json::Encode(*decoded), status);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which mallinfo2 does not see (GCC ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The heap bytes this process has in use.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  // Bytes in use within the arenas plus bytes in blocks mapped on their own. Large allocations may
  // be mapped separately, so without the second term a text of many megabytes could go unseen.
  return m.uordblks + m.hblkhd;
#endif
}

// Readers that take nothing of the longest answer share its one text: what they hold does not
// grow with their number.
TEST_F(LocalApi, SlowReadersOfTheLongestAnswerShareItsText) {
  // As many bans as the registry keeps, of the longest serials the cloud may send, each
  // character written as a six-byte escape: an answer of about 13 MB.
  std::vector<LockableDevice> bans;
  // A serial is 58 times '<' at six bytes each plus six digits: 354 bytes when written. The keys,
  // the flags and the comma add 81, so an entry takes 435 bytes and 30,000 of them take
  // 13,050,000, just over the bound asserted below. The number keeps the serials distinct.
  for (int i = 0; i < 30000; ++i) {
    bans.push_back({std::string(58, '<') + common::Sprintf("%06d", i), "", "", false, false, true});
  }
  registry_.SetBanned(std::move(bans));
  const std::string get =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // One complete read comes before the first measurement, so the shared text already exists and is
  // counted in it. This client and its received copy live through both measurements and cancel
  // out.
  RawClient first("127.0.0.1", web_->Port());
  ASSERT_TRUE(first.Send(get));
  ASSERT_TRUE(first.ReadToEnd(60s));
  const size_t answer = first.Received().size();
  ASSERT_GT(answer, 13'000'000u);

  const size_t before = heapInUse();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 48; ++i) {
    // Each from an address of its own, which may hold few connections.
    slow.push_back(std::make_unique<RawClient>(
        "127.0.0.1", web_->Port(), testing::RawOptions{"127.0.2." + std::to_string(i + 1), 4096}));
    ASSERT_TRUE(slow.back()->Send(get));
    // Its task has the answer in hand once the header has come.
    ASSERT_TRUE(slow.back()->ReadUntil("\r\n\r\n", 60s));
  }
  const size_t after = heapInUse();
  // The sizes are unsigned: if the heap has shrunk in between, a plain subtraction would wrap to a
  // huge number.
  const size_t held = after > before ? after - before : 0;
  // A quarter of one answer is about 3.3 MB for all 48 readers together, so a private copy for
  // even one of them would exceed it. The clients run in this process too, and their own buffers
  // are part of the figure.
  EXPECT_LT(held, answer / 4) << "48 slow readers hold " << held << " bytes, one answer " << answer;
}

// The cases share one registry and depend on their order: "lock" succeeds, "lock again" fails
// because of it, and "unlock" leaves the device as it began, which the checks at the end rely on.
TEST_F(LocalApi, BlockAndUnblock) {
  registry_.Set({{"QZR05-1", "10.0.0.5", "50001", false, false, false},
                 {"QZR06-9", "10.0.0.6", "50001", false, false, true}});
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  // An unknown key such as "extra" is ignored, while a wrong type is refused with an empty body.
  // For the banned device both directions give 403, so a user can neither lock it nor lift the ban
  // here.
  const Case cases[] = {
      {"lock", R"({"serial":"QZR05-1","block":true})", 200, ""},
      {"lock again", R"({"serial":"QZR05-1","block":true})", 400, "device is already blocked\n"},
      {"unlock", R"({"serial":"QZR05-1","block":false,"extra":1})", 200, ""},
      {"unknown", R"({"serial":"QZR00-0","block":true})", 400, "have no device\n"},
      {"empty", "", 400, "Request body is empty\n"},
      {"not json", "serial=QZR05-1", 400, ""},
      {"wrong type", R"({"serial":5,"block":"yes"})", 400, ""},
      {"too long", R"({"serial":")" + std::string(5000, 'a') + R"("})", 400,
       "Failed to read request body\n"},
      {"banned lock", R"({"serial":"QZR06-9","block":true})", 403,
       R"({"status":"error","code":"DEVICE_BLOCKED","message":"Device is banned by remote server."})"},
      {"banned unlock", R"({"serial":"QZR06-9","block":false})", 403,
       R"({"status":"error","code":"DEVICE_BLOCKED","message":"Device is banned by remote server."})"},
  };
  // Started before the cases, since the two attempts on the banned device are each expected to log
  // one warning.
  logs::Capture log(logs::Level::WARN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("POST", "/api/devices", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(log.Count("Devices: attempt to change block state of banned device(QZR06-9)"), 2u);
  // Index 0 is the device that was locked and unlocked; index 1 is the banned one, whose flags the
  // refused requests must not have touched.
  auto devices = registry_.All();
  EXPECT_FALSE(devices[0].IsBlocked);
  EXPECT_FALSE(devices[1].IsBlocked);
  EXPECT_TRUE(devices[1].IsBanned);
  EXPECT_EQ(events_.Subscribers(), 0u);
}

// The steps build on each other: the table turns auto off in its first case and changes nothing
// after that, then come a check, an install refused for a busy device, and the same install
// forced.
TEST_F(LocalApi, UpdateRequests) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    int status;
    std::string contains;
  };
  // The media type is matched without regard to case and with its parameters dropped. An unknown
  // action is refused even when a valid "auto" stands beside it, so a request is never half
  // applied.
  const Case cases[] = {
      {"charset accepted", "Application/JSON; charset=utf-8", R"({"auto":false})", 200,
       R"("auto":false,)"},
      {"text/plain", "text/plain", R"({"auto":false})", 415,
       R"({"status":"error","code":"BAD_REQUEST","message":"Content-Type must be application/json"})"},
      {"5000 bytes", "application/json",
       R"({"action":"check","x":")" + std::string(5000, 'x') + "\"}", 400,
       R"({"status":"error","code":"BAD_REQUEST","message":"invalid JSON body"})"},
      {"wrong type", "application/json", R"({"action":1})", 400, "invalid JSON body"},
      {"unknown action", "application/json", R"({"action":"reboot"})", 400,
       R"(expected {\"action\": \"check\"|\"install\"} or {\"auto\": bool})"},
      {"auto with other action", "application/json", R"({"action":"x","auto":true})", 400,
       "expected"},
      {"empty", "application/json", "{}", 400, "expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("POST", "/api/update", c.body, {{"Content-Type", c.contentType}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  EXPECT_FALSE(updater_.Status().autoUpdate);  // only the first case got through
  // None of the refused requests may have reached the updater, not even the overlong one whose
  // action is "check".
  EXPECT_EQ(updater_.Checks(), 0);

  // A check together with auto runs the check and leaves auto alone.
  auto check = postJson("/api/update", R"({"action":"check","auto":true})");
  EXPECT_EQ(check.status, 200);
  EXPECT_NE(check.body.find(R"("latest":"2.1.0")"), std::string::npos);
  EXPECT_EQ(updater_.Checks(), 1);
  EXPECT_FALSE(updater_.Status().autoUpdate);

  // One busy device is enough for a 409. The count stays at 1 for the forced install below, so it
  // is the force flag alone that lets that one through.
  updater_.Update([](auto& s) { s.devicesBusy = 1; });
  auto busy = postJson("/api/update", R"({"action":"install"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body,
            R"({"status":"error","code":"DEVICES_BUSY","message":"install: devices are in use"})");
  logs::Capture log(logs::Level::INFO);
  // The answer is 202 and not 200, as the download has only begun when it is sent.
  auto forced = postJson("/api/update", R"({"action":"install","force":true})");
  EXPECT_EQ(forced.status, 202);
  EXPECT_NE(forced.body.find(R"("state":"downloading")"), std::string::npos);
  EXPECT_EQ(log.Count("Update: install requested from web interface (force: true)"), 1u);
  // Both methods answer with the same status document, so a page can use either result in the same
  // way.
  EXPECT_EQ(request("GET", "/api/update").body, forced.body);
}

// The mapping looks for the known error values themselves, through any depth of wrapping:
// Wrap("b", Wrap("c", ErrNoUpdate)) still gives 409 NO_UPDATE. Whatever is not one of them becomes
// 502 CHECK_FAILED, even if its text is identical. A new error value therefore needs its own entry
// in the mapping, or clients will see it as a failed check.
TEST(UpdateError, MapsByIdentityThroughWrapping) {
  struct Case {
    common::Error err;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {common::Wrap("a", handlers::ErrUpdatesDisabled), 409, "UPDATES_DISABLED"},
      {handlers::ErrUpdateInProgress, 409, "UPDATE_IN_PROGRESS"},
      {common::Wrap("b", common::Wrap("c", handlers::ErrNoUpdate)), 409, "NO_UPDATE"},
      {handlers::ErrManualInstall, 409, "MANUAL_INSTALL"},
      {handlers::ErrDevicesBusy, 409, "DEVICES_BUSY"},
      // The same text is not the same error.
      {common::Error("devices are in use"), 502, "CHECK_FAILED"},
      {common::Error("release check: timeout"), 502, "CHECK_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    auto r = handlers::UpdateError(c.err);
    EXPECT_EQ(r.status, c.status);
    // The message is the full wrapped text, not just the inner error's. The expected body is put
    // together without escaping, so a message added to the table must hold no quotes or
    // backslashes.
    EXPECT_EQ(r.body.Text(), R"({"status":"error","code":")" + c.code + R"(","message":")" +
                                 c.err.Message() + R"("})");
  }
}

// Before a lookup the document is zeroed with is_valid false. The two malformed requests come
// before the first valid one, which still gets 200, so a refused request does not use up the
// permitted lookup.
TEST_F(LocalApi, Location) {
  auto none = request("GET", "/api/location");
  EXPECT_EQ(none.body,
            R"({"country_code":"","city":"","latitude":0,"longitude":0,"is_valid":false})");
  EXPECT_EQ(postJson("/api/location", R"({"event":"refresh"})").status, 400);
  EXPECT_EQ(postJson("/api/location", R"({"event":7})").status, 400);
  auto first = postJson("/api/location", R"({"event":"update"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(
      first.body,
      R"({"country_code":"DE","city":"Berlin","latitude":52.5,"longitude":13.4,"is_valid":true})");
  // The lookup's result is kept: a plain GET afterwards gives the same bytes.
  EXPECT_EQ(request("GET", "/api/location").body, first.body);
  auto second = postJson("/api/location", R"({"event":"update"})");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "wait 30 seconds to try again\n");
  // A lookup that failed is the providers' failure, not a rate limit.
  d_.location.FailLookup(common::Error("all geolocation providers failed: ipwho.is: timeout"));
  auto failed = postJson("/api/location", R"({"event":"update"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "all geolocation providers failed: ipwho.is: timeout\n");
}

// A value outside the table must neither crash nor invent a word: it gives an empty string and one
// error line holding the number.
TEST(StateWords, OutsideTheTableIsEmptyAndLogged) {
  logs::Capture log(logs::Level::ERROR);
  EXPECT_EQ(handlers::stateToString(kindrel::State::ConfigMany), "config-many");
  EXPECT_EQ(handlers::stateToString(static_cast<kindrel::State>(12)), "");
  EXPECT_EQ(log.Count("unknown state 12"), 1u);
}

// A request has to pass two checks: the Host must be one of the machine's own names or loopback
// addresses, and an Origin, if sent, must be the server's own including the port. Raw bytes are
// sent so that both headers can be chosen freely.
TEST_F(LocalApi, HostAndOriginChecks) {
  const std::string port = std::to_string(web_->Port());
  struct Case {
    const char* name;
    std::string ip;
    std::string host;
    std::string origin;
    // 200 here means "gets past the checks" and arrives as a 400 from the handler; 403 is compared
    // as it stands.
    int status;
  };
  // A foreign name can be made to resolve to a loopback address, and the browser then sends a Host
  // and an Origin that agree with each other. The last case shows why comparing the two is not
  // enough and the Host has to be known by itself.
  const Case cases[] = {
      {"no origin", "127.0.0.1", "127.0.0.1:" + port, "", 200},
      {"own origin", "127.0.0.1", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"own origin on 127.0.0.2", "127.0.0.2", "127.0.0.2:" + port, "http://127.0.0.2:" + port,
       200},
      {"localhost", "127.0.0.1", "LocalHost:" + port, "http://localhost:" + port, 200},
      {"machine name", "127.0.0.1", "kindrel-box:" + port, "", 200},
      {"ipv6 literal", "127.0.0.1", "[::1]:" + port, "", 200},
      {"foreign origin", "127.0.0.1", "127.0.0.1:" + port, "http://evil.example", 403},
      {"origin with other port", "127.0.0.1", "127.0.0.1:" + port, "http://127.0.0.1:1", 403},
      {"null origin", "127.0.0.1", "127.0.0.1:" + port, "null", 403},
      {"rebound name", "127.0.0.1", "evil.example:" + port, "", 403},
      {"rebound name as its own origin", "127.0.0.1", "evil.example:" + port,
       "http://evil.example:" + port, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(c.ip, web_->Port());
    ASSERT_TRUE(client.Connected());
    // The body is left empty on purpose: the handler refuses it, so a request that passes changes
    // no device and can still be told from one stopped earlier.
    std::string req = "POST /api/devices HTTP/1.1\r\nHost: " + c.host +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    ASSERT_TRUE(client.Send(req + "\r\n"));
    ASSERT_TRUE(client.ReadToEnd());
    // Past the checks the empty body is refused by the handler itself.
    int expected = c.status == 200 ? 400 : 403;
    EXPECT_TRUE(client.Received().starts_with("HTTP/1.1 " + std::to_string(expected)))
        << client.Received();
    if (c.status == 403) {
      EXPECT_NE(client.Received().find(R"("code":"FORBIDDEN")"), std::string::npos);
    }
  }
}

TEST_F(LocalApi, BadRequestsAreRefusedOrClosed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;     // the status line's start; empty: closed without an answer
    std::string then = {};  // sent next, on its own
  };
  // The 413 is decided from the declared length alone, as no body is sent. In the last case the
  // first part ends with a complete line, so the fold shows only when the next bytes arrive; the
  // parser has to notice it across two reads.
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400"},
      {"no path", "GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
      {"oversized headers",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"body over the limit",
       "POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 413"},
      {"bad chunk",
       "POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"half a request", "GET /api/status HTTP/1.1\r\nHo", ""},
      {"line folded with a space",
       "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\r\n b\r\n\r\n", "HTTP/1.1 400"},
      {"line folded with a tab",
       "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\r\n\tb\r\n\r\n", "HTTP/1.1 400"},
      {"fold sent apart from its line",
       "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\r\n", "HTTP/1.1 400", " b\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client("127.0.0.1", web_->Port());
    ASSERT_TRUE(client.Send(c.bytes));
    if (!c.then.empty()) {
      ASSERT_TRUE(client.Send(c.then));
    }
    // With no expected answer nothing is read: the client simply leaves with its request half
    // sent, and the cases after it show that the server goes on.
    if (!c.answer.empty()) {
      ASSERT_TRUE(client.ReadToEnd());
      EXPECT_TRUE(client.Received().starts_with(c.answer)) << client.Received();
    }
  }
  // The same rule holds for Answer(), which takes the bytes of a request without a socket.
  EXPECT_FALSE(web_->Get().Answer("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\r\n b\r\n\r\n"));
  // A client that sends nothing holds only its own connection.
  RawClient silent("127.0.0.1", web_->Port());
  ASSERT_TRUE(silent.Connected());
  EXPECT_EQ(request("GET", "/api/kindrel").status, 200);
  // Stopping has to end even a connection that has not sent a single byte; otherwise the wait
  // below would not finish.
  stop();
  EXPECT_TRUE(silent.ReadToEnd());
}

// The client holds its body back until the interim answer arrives, as the header announces. A
// server that waited for the body first would leave both sides waiting.
TEST_F(LocalApi, ExpectContinueGetsItsAnswer) {
  RawClient client("127.0.0.1", web_->Port());
  ASSERT_TRUE(
      client.Send("POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
                  "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(client.Send("{}"));
  ASSERT_TRUE(client.ReadToEnd());
  // Searched for, not compared at the start: the received text still begins with the interim 100
  // answer.
  EXPECT_NE(client.Received().find("HTTP/1.1 400"), std::string::npos);
}

// Both requests go out in one send, so the second may already lie in the server's buffer when the
// first is answered. It has to be taken from there and not waited for on the socket.
TEST_F(LocalApi, KeepsTheConnectionForSeveralRequests) {
  RawClient client("127.0.0.1", web_->Port());
  std::string get = "GET /api/kindrel HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(client.Send(get + get));
  // The pattern runs from the end of the first body into the next status line, so stray bytes
  // between the two answers would make it fail.
  ASSERT_TRUE(client.ReadUntil(R"({"state":"ok"}HTTP/1.1 200 OK)"));
  EXPECT_TRUE(client.ReadUntilCount(R"({"state":"ok"})", 2));
}

// The three headers must be on answers made at different stages: by a handler, by the router, by
// the Host and Origin checks, by the parser on a bad line, and at the start of an event stream. A
// new path that writes answers needs them as well.
TEST_F(LocalApi, EveryAnswerForbidsFramingAndSniffing) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
  const Case cases[] = {
      {"page", "GET / HTTP/1.1\r\n" + host + "\r\n", "200"},
      {"static file", "GET /static/styles.css HTTP/1.1\r\n" + host + "\r\n", "200"},
      {"api", "GET /api/version HTTP/1.1\r\n" + host + "\r\n", "200"},
      {"unknown api", "GET /api/none HTTP/1.1\r\n" + host + "\r\n", "404"},
      {"wrong method", "PUT /api/version HTTP/1.1\r\n" + host + "\r\n", "405"},
      {"foreign origin",
       "GET /api/version HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", "403"},
      {"no host", "GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n", "400"},
      {"bad request", "HELLO\r\n\r\n", "400"},
      {"event stream", "GET /api/events HTTP/1.1\r\n" + host + "\r\n", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client("127.0.0.1", web_->Port());
    ASSERT_TRUE(client.Send(c.request));
    // Only the header is awaited, because the event stream stays open and has no end to read to.
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
    EXPECT_TRUE(client.Received().starts_with("HTTP/1.1 " + c.status)) << client.Received();
    for (const char* line :
         {"X-Frame-Options: DENY\r\n", "Content-Security-Policy: frame-ancestors 'none'\r\n",
          "X-Content-Type-Options: nosniff\r\n"}) {
      EXPECT_NE(client.Received().find(line), std::string::npos) << line;
    }
  }
}

// The number of Host lines is checked before their content: two equal ones give 400, and so does a
// foreign name next to a good one, where a single foreign name would give 403. Otherwise two
// readers of the request could each pick a different line.
TEST_F(LocalApi, ExactlyOneHostHeader) {
  struct Case {
    const char* name;
    std::string hosts;
    int status;
  };
  const Case cases[] = {
      {"none", "", 400},
      {"one", "Host: 127.0.0.1\r\n", 200},
      {"two alike", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
      {"a good one and a rebound one", "Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"a rebound one first", "Host: evil.example\r\nHost: 127.0.0.1\r\n", 400},
      {"empty", "Host: \r\n", 400},
      {"folded onto the line before", "Host: 127.0.0.1\r\n evil.example\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client("127.0.0.1", web_->Port());
    ASSERT_TRUE(
        client.Send("GET /api/version HTTP/1.1\r\n" + c.hosts + "Connection: close\r\n\r\n"));
    ASSERT_TRUE(client.ReadToEnd());
    EXPECT_TRUE(client.Received().starts_with("HTTP/1.1 " + std::to_string(c.status)))
        << client.Received();
  }
}

// The descriptors this process holds open.
size_t openDescriptors() {
  // The iterator's own descriptor is in the count, once in every call, so a comparison of two
  // calls is not affected.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// The first answer's status line, from a connection the server answers at once.
std::string statusLine(RawClient& c) {
  // The prefix keeps a missing answer from equalling an expected status line and puts what did
  // arrive into the failure message.
  if (!c.ReadUntil("\r\n")) return "(no answer) " + c.Received();
  return c.Received().substr(0, c.Received().find("\r\n"));
}

// Two complete lines without the closing blank line, so the server keeps waiting for the rest of
// the header.
const std::string kHalfHeader = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const std::string kEvents = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// Asks for the connection to be closed, so that reading to the end returns after the answer.
const std::string kVersion =
    "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// One long story with tiny limits: 4 connections, 2 per peer, 2 streams, 1 per peer. Each step
// relies on who holds what after the step before, and on the positions in `held`, so steps cannot
// be moved or inserted without recounting.
TEST_F(LocalApi, RequestsAndStreamsHaveTheirOwnRoomAndEachPeerItsShare) {
  stop();
  WebConfig config;
  config.maxConnections = 4;
  config.maxConnectionsPerPeer = 2;
  config.maxEventStreams = 2;
  config.maxEventStreamsPerPeer = 1;
  config.headerTimeout = std::chrono::hours(1);  // the half headers stay for the whole test
  start(std::move(config));
  // Taken after the start, so the server's own descriptors are included and only those of
  // connections are left to compare at the end.
  const size_t idle = openDescriptors();
  logs::Capture log(logs::Level::WARN);
  auto from = [&](const char* ip) {
    return std::make_unique<RawClient>("127.0.0.1", web_->Port(), testing::RawOptions{ip});
  };
  // Read to the end: the server gives the connection's room back before it closes its side.
  auto ask = [&](const char* ip, const std::string& request) {
    auto c = from(ip);
    EXPECT_TRUE(c->Send(request));
    EXPECT_TRUE(c->ReadToEnd());
    return statusLine(*c);
  };
  std::vector<std::unique_ptr<RawClient>> held;
  auto hold = [&](const char* ip, const std::string& request) {
    held.push_back(from(ip));
    EXPECT_TRUE(held.back()->Send(request));
  };

  hold("127.0.0.1", kHalfHeader);
  hold("127.0.0.1", kHalfHeader);
  // Beyond a peer's share: answered at once and closed, however many come.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto extra = from("127.0.0.1");
    // Nothing has been sent: the refusal comes on connecting and does not wait for a request.
    ASSERT_TRUE(extra->ReadToEnd());
    EXPECT_TRUE(extra->Received().starts_with("HTTP/1.1 503")) << extra->Received();
  }
  EXPECT_EQ(log.Count("Web: 2 connections open from 127.0.0.1, a new one is refused"), 1u);
  EXPECT_LT(log.Lines().size(), 20u) << log.Text();  // one line a second at most
  EXPECT_EQ(ask("127.0.0.2", kVersion), "HTTP/1.1 200 OK");

  hold("127.0.0.3", kHalfHeader);
  hold("127.0.0.4", kHalfHeader);
  // All four held. 127.0.0.5 holds none of the room: one of 127.0.0.1's, the address holding the
  // most, is closed for it.
  EXPECT_EQ(ask("127.0.0.5", kVersion), "HTTP/1.1 200 OK");
  // Which of the two is closed is left open; the check is that exactly one of them is.
  ASSERT_TRUE(common::testing::WaitUntil([&] { return held[0]->Closed() || held[1]->Closed(); }));
  EXPECT_FALSE(held[0]->Closed() && held[1]->Closed());
  // A connection closed to make room gets no bytes, unlike a refused newcomer, which gets a 503.
  EXPECT_EQ(held[0]->Received() + held[1]->Received(), "");
  hold("127.0.0.6", kHalfHeader);
  // Full again: 127.0.0.3 holds some of it already, and a newcomer of its own is refused.
  EXPECT_EQ(ask("127.0.0.3", kVersion), "HTTP/1.1 503 Service Unavailable");
  held.erase(held.begin() + 2, held.begin() + 4);  // 127.0.0.3 and .4 leave
  // The server notices the departed peers in its own time, so the request is repeated until it
  // gets through.
  ASSERT_TRUE(
      common::testing::WaitUntil([&] { return ask("127.0.0.5", kVersion).ends_with("200 OK"); }));

  // The streams take none of the requests' room, and a peer only its share of theirs; a full
  // pool closes the oldest stream of the address holding the most for one that holds none.
  hold("127.0.0.6", kEvents);
  EXPECT_EQ(statusLine(*held.back()), "HTTP/1.1 200 OK");
  // This address has its one stream. It holds a half header as well, which did not count against
  // the stream before.
  EXPECT_EQ(ask("127.0.0.6", kEvents), "HTTP/1.1 503 Service Unavailable");
  hold("127.0.0.7", kEvents);
  EXPECT_EQ(statusLine(*held.back()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(awaitSubscribers(2));
  const size_t oldest = held.size() - 2;
  hold("127.0.0.8", kEvents);
  EXPECT_EQ(statusLine(*held.back()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(held[oldest]->ReadToEnd());
  EXPECT_FALSE(held[oldest + 1]->Closed());
  // Two again: the closed stream has given up its subscription and the new one has made its own.
  EXPECT_TRUE(awaitSubscribers(2));
  // Its one stream does not count against this peer's requests.
  EXPECT_EQ(ask("127.0.0.8", kVersion), "HTTP/1.1 200 OK");
  EXPECT_EQ(ask("127.0.0.8", kVersion), "HTTP/1.1 200 OK");

  // The peers left: their connections end and free their room and descriptors.
  held.clear();
  EXPECT_TRUE(
      common::testing::WaitUntil([&] { return ask("127.0.0.1", kVersion).ends_with("200 OK"); }));
  // Polled, since the server closes its ends some time after the clients have closed theirs.
  EXPECT_TRUE(common::testing::WaitUntil([&] { return openDescriptors() <= idle; }))
      << openDescriptors() << " open, " << idle << " before";
}

// An address that holds all it may, in half headers and open streams, leaves the others served.
TEST_F(LocalApi, OneAddressHoldingAllItMayLeavesOthersServed) {
  stop();
  WebConfig config;
  config.headerTimeout = std::chrono::hours(1);  // the half headers stay for the whole test
  start(std::move(config));
  // More than one address may hold of either kind, so both shares are used up with the default
  // limits.
  constexpr int kHeld = 200;
  const size_t idle = openDescriptors();
  std::vector<std::unique_ptr<RawClient>> streams, halves;
  // Granted streams are kept; a refused client is dropped at the end of its round, which frees its
  // descriptor here.
  for (int i = 0; i < kHeld; ++i) {
    auto c = std::make_unique<RawClient>("127.0.0.1", web_->Port());
    ASSERT_TRUE(c->Send(kEvents));
    std::string status = statusLine(*c);
    if (status == "HTTP/1.1 200 OK") {
      streams.push_back(std::move(c));
    } else {
      ASSERT_EQ(status, "HTTP/1.1 503 Service Unavailable");
    }
  }
  EXPECT_EQ(streams.size(), kMaxEventStreamsPerPeer);
  // Each refused stream has given its room back once the server closed its side.
  ASSERT_TRUE(common::testing::WaitUntil([&] {
    // Two for each stream, because client and server are in the same process: one descriptor at
    // either end. Waiting for the exact number makes sure no refused stream still takes room when
    // the half headers come.
    return openDescriptors() == idle + 2 * streams.size();
  })) << openDescriptors()
      << " open, " << idle << " before";
  // The answers are not looked at yet. Which of these were accepted is checked at the end, after
  // the other address has been served.
  for (int i = 0; i < kHeld; ++i) {
    halves.push_back(std::make_unique<RawClient>("127.0.0.1", web_->Port()));
    ASSERT_TRUE(halves.back()->Send(kHalfHeader));
  }
  const testing::RawOptions other{"127.0.0.2"};
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RawClient owner("127.0.0.1", web_->Port(), other);
    ASSERT_TRUE(owner.Send(kVersion));
    ASSERT_TRUE(owner.ReadToEnd());
    EXPECT_TRUE(owner.Received().starts_with("HTTP/1.1 200 OK")) << owner.Received();
    EXPECT_TRUE(
        owner.Received().ends_with(R"({"version":"Current version: 2.0.0 Build:202612041223"})"));
  }
  RawClient ownerStream("127.0.0.1", web_->Port(), other);
  ASSERT_TRUE(ownerStream.Send(kEvents));
  EXPECT_EQ(statusLine(ownerStream), "HTTP/1.1 200 OK");
  // The connections were accepted in order: the first half headers hold the address's share
  // still, and every one after them was refused.
  for (size_t i = kMaxConnectionsPerPeer; i < halves.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(halves[i]->ReadToEnd());
    EXPECT_TRUE(halves[i]->Received().starts_with("HTTP/1.1 503")) << halves[i]->Received();
  }
  // One more than the share: the stream the other address opened.
  EXPECT_TRUE(awaitSubscribers(kMaxEventStreamsPerPeer + 1));
}

// Gives the key under which a peer's connections are counted. IPv4 addresses stand for themselves,
// also when they arrive in mapped IPv6 form; an IPv6 address is cut to its first 64 bits, because
// a single host can usually take any address within its /64. So 2001:db8:1:2:aaaa:bbbb:cccc:dddd
// and 2001:db8:1:2::1 share a key, and 2001:db8:1:3::1 has another. Text that is no address is
// returned unchanged.
TEST(ShareKey, AnIpv6AddressCountsByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:192.168.1.7", "192.168.1.7"},  // an IPv4 peer of the dual-stack socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fd66::5", "fd66::/64"},
      {"::1", "::/64"},
      {"fe80::1c2d:3e4f", "fe80::/64"},
      {"no address", "no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ShareKey(c.address), c.key);
  }
}

// The addresses of one IPv6 /64 hold one address's share between them.
TEST_F(LocalApi, AddressesOfOneSlash64ShareOneShare) {
  std::vector<std::string> ipv6;
  for (int i = 1; i <= 5; ++i) ipv6.push_back("fd66::" + std::to_string(i));
  // Made before the server is started again below, because a socket belongs to the network
  // namespace it was created in; the server from SetUp would not be reachable at these addresses.
  testing::LoopbackNamespace own(ipv6);
  if (!own.Made()) GTEST_SKIP() << "no network namespace of our own (ShareKey tells the keys)";
  stop();
  WebConfig config;
  config.headerTimeout = std::chrono::hours(1);  // the half headers stay for the whole test
  start(std::move(config));
  std::vector<std::unique_ptr<RawClient>> held;
  size_t refused = 0;
  // The addresses take turns, so each opens about a fifth of the connections. Counted singly, none
  // would reach the limit; the four refusals come about only if the five are counted together.
  for (size_t i = 0; i < kMaxConnectionsPerPeer + 4; ++i) {
    const std::string& from = ipv6[i % ipv6.size()];
    auto c = std::make_unique<RawClient>(from, web_->Port(), testing::RawOptions{from});
    ASSERT_TRUE(c->Send(kHalfHeader));
    // Read to the end: the server gives the room back before it closes its side.
    if (i >= kMaxConnectionsPerPeer) {
      ASSERT_TRUE(c->ReadToEnd());
      refused += c->Received().starts_with("HTTP/1.1 503") ? 1 : 0;
    }
    held.push_back(std::move(c));
  }
  EXPECT_EQ(refused, 4u);
  // Newcomers beyond the share are refused and do not push out connections the same key already
  // holds.
  for (size_t i = 0; i < kMaxConnectionsPerPeer; ++i) EXPECT_FALSE(held[i]->Closed()) << i;
}

// What a holder keeps open.
struct holdKind {
  std::string request;
  bool reads;         // takes what comes; otherwise it reads nothing at all
  bool trickles;      // sends one more byte of its body now and then
  int receiveBuffer;  // 0: the system's default
};
// The second entry declares 60,000 bytes, sends one and then adds at most one every 100 ms, so its
// body would take about 100 minutes. The third has a small receive buffer, so its unread answer
// soon blocks the server's writes.
const holdKind kHoldKinds[] = {
    {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n", true, false, 0},
    {"POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n{", true, true,
     0},
    {"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, false, 4096},
    {"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, false, 0},
};

// Addresses that each keep a half header, a trickled body, an answer they never read and an
// event stream open, and open a new one for each the server ends.
class Holders {
 public:
  // Opens all connections before the task starts, so the list is never used by two threads. With
  // 37 addresses and four kinds that makes 148. The pointers to the kinds stay valid because they
  // point into a static array.
  Holders(int port, std::vector<std::string> from) : port_(port), from_(std::move(from)) {
    for (size_t a = 0; a < from_.size(); ++a) {
      for (const holdKind& k : kHoldKinds) conns_.push_back({a, &k, open(a, k)});
    }
    task_ = std::jthread([this](const std::stop_token& stop) { hold(stop); });
  }
  // The running task holds `this`, so the object must stay where it is.
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  // Connections the server has ended and were opened again.
  size_t Reopened() const { return reopened_.load(); }

 private:
  struct held {
    // An index into from_, kept so that a connection can be opened again from the same address.
    size_t address;
    const holdKind* what;
    std::unique_ptr<RawClient> client;
  };

  std::unique_ptr<RawClient> open(size_t address, const holdKind& k) const {
    const std::string& from = from_[address];
    auto c = std::make_unique<RawClient>(from.find(':') == from.npos ? "127.0.0.1" : from, port_,
                                         testing::RawOptions{from, k.receiveBuffer});
    (void)c->Send(k.request);
    return c;
  }

  void hold(const std::stop_token& stop) {
    auto trickled = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds;
      for (const held& h : conns_) {
        // A client that does not read must not ask for POLLIN: its unread data would make each
        // poll return at once and the loop would spin. POLLRDHUP reports the server's closing even
        // with data still waiting.
        fds.push_back({h.client->Fd(), short(h.what->reads ? POLLIN | POLLRDHUP : POLLRDHUP), 0});
      }
      // The 50 ms limit is also the longest a stop request waits here before it is noticed.
      if (::poll(fds.data(), fds.size(), 50) < 0) return;
      const bool trickle = std::chrono::steady_clock::now() - trickled > 100ms;
      if (trickle) trickled = std::chrono::steady_clock::now();
      // fds[i] belongs to conns_[i]: it was filled in the same order, and entries are replaced in
      // place, never added or removed, while the task runs.
      for (size_t i = 0; i < conns_.size(); ++i) {
        held& h = conns_[i];
        bool ended = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        // Closed() stands on the left so that it is called whenever something came in, even if the
        // flags already show the end.
        if (h.what->reads && fds[i].revents != 0) ended = h.client->Closed() || ended;
        if (ended) {
          // The new connection is opened before the assignment destroys the old client.
          h.client = open(h.address, *h.what);
          ++reopened_;
        } else if (trickle && h.what->trickles) {
          (void)h.client->Send(" ");
        }
      }
    }
  }

  const int port_;
  const std::vector<std::string> from_;
  std::vector<held> conns_;  // owned by the task once it runs
  // Atomic because the test's thread reads it while the task counts.
  std::atomic<size_t> reopened_{0};
  std::jthread task_;  // last: ends before what it uses
};

// Thirty-two IPv4 addresses, and five IPv6 addresses of one /64 where the test may make them,
// hold all they can and open a new connection for each the server ends: an owner on another
// address is answered every time and gets its event stream.
TEST_F(LocalApi, TheOwnerIsServedWhileThirtyTwoAddressesHoldAllTheyCan) {
  std::vector<std::string> ipv6;
  for (int i = 1; i <= 5; ++i) ipv6.push_back("fd66::" + std::to_string(i));
  // Where no namespace can be made the test goes on with the 32 IPv4 addresses alone.
  testing::LoopbackNamespace own(ipv6);
  stop();
  start();  // in the namespace, where it has one
  std::vector<std::string> from;
  for (int i = 1; i <= 32; ++i) from.push_back("127.0.1." + std::to_string(i));
  if (own.Made()) from.insert(from.end(), ipv6.begin(), ipv6.end());
  // More than the sockets' buffers hold: a reader that takes nothing keeps its answer waiting.
  registry_.Set(std::vector<LockableDevice>(
      2000, {"QZR05-100000", "192.168.100.100", "50001", false, false, false}));
  // Declared after the namespace object, so its task has ended and its connections are closed
  // before that object goes. The answer these clients leave unread is about 228 KB: 2000 devices
  // at 114 bytes each.
  Holders holders(web_->Port(), from);
  // Their connections are past the pools' room: the server has ended some and they came back.
  ASSERT_TRUE(common::testing::WaitUntil([&] { return holders.Reopened() >= from.size(); }));

  // Not among the addresses that hold connections, so this peer starts with none of the room.
  const testing::RawOptions owner{"127.0.0.200"};
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    for (const char* path : {"/api/version", "/"}) {
      SCOPED_TRACE(path);
      // A new connection for each request, so each has to be given room anew while the holders
      // keep coming back.
      RawClient c("127.0.0.1", web_->Port(), owner);
      ASSERT_TRUE(c.Send(std::string("GET ") + path +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
      // The one-second limit is part of the check: the answer has to be complete within it, not
      // merely arrive in the end.
      ASSERT_TRUE(c.ReadToEnd(1s)) << c.Received().substr(0, 100);
      EXPECT_TRUE(c.Received().starts_with("HTTP/1.1 200 OK")) << c.Received().substr(0, 100);
    }
  }
  RawClient stream("127.0.0.1", web_->Port(), owner);
  ASSERT_TRUE(stream.Send(kEvents));
  EXPECT_EQ(statusLine(stream), "HTTP/1.1 200 OK");
}

// The server's times on the injected clock.
class ManualTime : public LocalApi {
 protected:
  // Replaces the base's SetUp, so only this server is started. The three limits differ on purpose:
  // the length of an armed timer tells which one it is.
  void SetUp() override {
    WebConfig config;
    config.clock = &clock_;
    config.keepAlive = 30s;
    config.headerTimeout = 5s;
    config.bodyTimeout = 10s;
    start(std::move(config));
  }
  // Destroyed before the base's members, so it is the stop() in TearDown that has to end the
  // server while the clock still exists.
  common::ManualClock clock_;
};

// The limits on reading a request.
using Deadlines = ManualTime;

// Each case waits for the timer, moves the clock by half the limit, may send a little more, and
// moves it by the other half. For the trickled header that is 2.5 s, one more line, 2.5 s, then a
// 408. If the limit began again with each read, the connection would still be open at that point.
TEST_F(Deadlines, AHeaderOrBodyNotInByItsLimitEndsTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string answered;  // read before the clock moves
    common::Duration limit;
    std::string more;    // sent halfway to the limit: the limit is the whole part's, not a read's
    std::string answer;  // the status line's start after the limit; empty: closed without one
  };
  // A connection on which no request has begun is closed without a word; one with a request partly
  // in gets a 408. After an answer the wait for the next request is the 5 s header limit, not the
  // 30 s keep-alive, which is the event streams' interval.
  const Case cases[] = {
      {"idle", "", "", 5s, "", ""},
      {"half a header", kHalfHeader, "", 5s, "", "HTTP/1.1 408"},
      {"header trickled", "GET /api/status HTTP/1.1\r\n", "", 5s, "Host: 127.0.0.1\r\n",
       "HTTP/1.1 408"},
      {"idle after an answer", "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       R"(Build:202612041223"})", 5s, "", ""},
      {"body cut short",
       "POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n{\"se", "", 10s,
       "rial\":", "HTTP/1.1 408"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client("127.0.0.1", web_->Port());
    ASSERT_TRUE(client.Send(c.bytes));
    if (!c.answered.empty()) {
      ASSERT_TRUE(client.ReadUntil(c.answered));
    }
    // What was received so far is left out, so that the first answer is not taken for something
    // sent at the limit.
    const size_t before = client.Received().size();
    // The server has to be waiting before the clock moves. A timer armed afterwards would count
    // from the later time and not run out within this case.
    ASSERT_TRUE(clock_.AwaitArmed({c.limit}));
    clock_.Advance(c.limit / 2);
    if (!c.more.empty()) {
      ASSERT_TRUE(client.Send(c.more));
    }
    clock_.Advance(c.limit / 2);
    ASSERT_TRUE(client.ReadToEnd());
    std::string after = client.Received().substr(before);
    if (c.answer.empty()) {
      EXPECT_EQ(after, "");
    } else {
      EXPECT_TRUE(after.starts_with(c.answer)) << after;
    }
    // The ended connection must leave no timer behind, or the next case could take it for its own.
    ASSERT_TRUE(clock_.AwaitPending(0));
  }
}

// A peer that takes nothing of a long answer loses its connection once the write limit passes.
TEST_F(LocalApi, AWriteThatStopsProgressingEndsTheConnection) {
  stop();
  WebConfig config;
  // Real time, since this fixture has no manual clock; kept short because the test waits it out.
  config.writeTimeout = 200ms;
  start(std::move(config));
  // More than both sides' socket buffers can hold.
  std::vector<LockableDevice> many(
      60'000, {"QZR05-100000", "192.168.100.100", "50001", false, false, false});
  // At 114 bytes a device this makes an answer of about 6.8 MB.
  registry_.Set(std::move(many));
  logs::Capture log(logs::Level::ERROR);
  RawClient client("127.0.0.1", web_->Port(), testing::RawOptions{"", 4096});
  ASSERT_TRUE(
      client.Send("GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // Awaited before anything is read: reading would empty the buffers and let the stalled write go
  // on.
  ASSERT_TRUE(log.AwaitCount("Error writing response: Connection timed out", 1));
  ASSERT_TRUE(client.ReadToEnd());
  EXPECT_TRUE(client.Received().starts_with("HTTP/1.1 200 OK"));
  // The header left before the write stalled, so the status is still 200; the missing end of the
  // array shows that the body was cut off.
  EXPECT_FALSE(client.Received().ends_with("}]")) << client.Received().size() << " bytes";
}

// open() returns once the header is in, which can be before the stream is subscribed. A test that
// sends an event has to wait with awaitSubscribers() first, or the event may be missed.
class EventStream : public ManualTime {
 protected:
  std::unique_ptr<RawClient> open() {
    auto c = std::make_unique<RawClient>("127.0.0.1", web_->Port());
    EXPECT_TRUE(c->Send(kEvents));
    EXPECT_TRUE(c->ReadUntil("\r\n\r\n"));
    return c;
  }
};

TEST_F(EventStream, HeadersKeepAliveAndEvents) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(awaitSubscribers(2));
  for (const char* line :
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
        "Connection: keep-alive\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(a->Received().find(line), std::string::npos) << line;
  }
  // Sent once and expected on both streams, as each has its own subscription.
  events_.NotifyBanned("QZR05-1");
  const std::string data =
      "data: {\"event\":\"device-blocked\",\"data\":{\"serial\":\"QZR05-1\"}}\n\n";
  ASSERT_TRUE(a->ReadUntil(data));
  ASSERT_TRUE(b->ReadUntil(data));
  EXPECT_EQ(a->Count("data: "), 1u);
  // Events carry only data lines, with no name or id. The JSON key is no match here, because a
  // quote stands between its name and the colon.
  EXPECT_EQ(a->Received().find("event:"), std::string::npos);
  EXPECT_EQ(a->Received().find("id:"), std::string::npos);

  // Each stream waits on its own timer for the next keep-alive, and on no write.
  ASSERT_TRUE(clock_.AwaitArmed({30s, 30s}));
  // 29 s and then 1 s: nothing may come just before the interval is over, and the keep-alive has
  // to come exactly at 30 s.
  clock_.Advance(29s);
  // (The header "Connection: keep-alive" holds the text too, but not the blank line.)
  EXPECT_FALSE(a->ReadUntil(": keep-alive\n\n", 50ms));
  clock_.Advance(1s);
  ASSERT_TRUE(a->ReadUntil(": keep-alive\n\n"));
  ASSERT_TRUE(b->ReadUntil(": keep-alive\n\n"));
  // The timers are armed again only after the keep-alive is written, so the clock must wait for
  // them before it moves on.
  ASSERT_TRUE(clock_.AwaitArmed({30s, 30s}));
  clock_.Advance(30s);
  EXPECT_TRUE(a->ReadUntilCount(": keep-alive\n\n", 2));
}

// The clock stands still and no event is sent, so the server has no write through which to find
// out. It has to notice the closed connection itself and drop the subscription.
TEST_F(EventStream, ClientGoneUnsubscribes) {
  {
    auto a = open();
    ASSERT_TRUE(awaitSubscribers(1));
  }
  EXPECT_TRUE(awaitSubscribers(0));
}

TEST_F(EventStream, StopEndsOpenStreamsQuickly) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(awaitSubscribers(2));
  // Measured in real time. The manual clock does not move, so a stop that waited for a stream's
  // next keep-alive would not return.
  auto begun = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_TRUE(a->ReadToEnd());
  // The closing zero-length chunk: the stream is ended properly and not just cut off, so a client
  // can tell the two apart.
  EXPECT_TRUE(a->Received().ends_with("0\r\n\r\n"));
  EXPECT_EQ(events_.Subscribers(), 0u);
}

// Lets a second server try the port the first one holds. The failure has to give exactly two error
// lines and exit code 1, while the first server goes on and stops normally.
TEST(WebStart, TakenPortEndsTheProcessWithBothLines) {
  testing::Doubles d;
  testing::RunningWeb first(d);
  ASSERT_TRUE(first.Listening());

  logs::Capture log(logs::Level::ERROR);
  int code = -1;
  WebConfig config;
  // Stands in for ending the process, which would take the test run with it; the code is only
  // recorded.
  config.exit = [&](int c) { code = c; };
  Web second(first.Port(), d.Deps(), std::chrono::system_clock::now(), config);
  EXPECT_FALSE(second.Start());
  EXPECT_FALSE(second.Start());  // a second start is refused
  EXPECT_EQ(code, 1);
  auto lines = log.Messages();
  // Still two after the second Start(), so the refused start logs no further error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(std::to_string(first.Port())), std::string::npos);
  // Compared letter for letter, so a change of the wording has to be made in both places.
  EXPECT_EQ(lines[1], "Port " + std::to_string(first.Port()) +
                          " was alredy in use. Please reinstall the programm and select free port");
  EXPECT_TRUE(first.Stop());
}

// Builds the server from the caller's arguments and not through the fixture. The start time lies
// an hour back, so that it cannot be confused with the moment the server was made. The registry is
// passed twice because it fills two roles.
TEST(WebStart, BuiltFromWorksArguments) {
  testing::Doubles d;
  auto started = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto web = NewWeb(kindrel::WebArgs{0, nullptr, &d.state, nullptr, &d.events, nullptr, started},
                    d.registry, d.registry, d.location, d.updater);
  // Start() serves on the thread that calls it and returns only once the server is stopped, hence
  // a thread of its own.
  std::jthread serving([&] { EXPECT_TRUE(web->Start()); });
  ASSERT_TRUE(web->AwaitListening(common::testing::kDeadline));
  auto r = web->Answer("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.Text().find(R"("startedAt":")" + handlers::FormatTime(started) + "\""),
            std::string::npos)
      << r->body.Text();
  // The thread's function takes no stop token, so it is this call that lets Start() return and the
  // thread be joined at the end of the scope.
  web->Stop();
}

// The stop is remembered: a later Start() returns true without serving. If it were forgotten,
// Start() would block this thread and the test would hang.
TEST(WebStart, StopBeforeStartDoesNothing) {
  testing::Doubles d;
  Web web(0, d.Deps(), std::chrono::system_clock::now());
  web.Stop();
  EXPECT_TRUE(web.Start());  // returns at once: the server was stopped
}

// The addresses are a setting; none of them can end the script element they are written into.
TEST(Template, AccountPagesAreASettingWrittenSafely) {
  testing::Doubles d;
  WebConfig config;
  config.accountPages = {{"en", "https://x.example/a</script><b>&"}};
  testing::RunningWeb web(d, 0, std::move(config));
  ASSERT_TRUE(web.Listening());
  testing::RawClient c("127.0.0.1", web.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.ReadToEnd());
  const std::string& page = c.Received();
  EXPECT_NE(
      page.find(
          R"(window.KINDREL_ACCOUNT = {"en":"https://x.example/a\u003c/script\u003e\u003cb\u003e\u0026"};)"),
      std::string::npos)
      << page.substr(0, 600);
}

// The template language knows just two values, with or without spaces inside the braces, and a
// value may be used more than once. An unknown name is refused at parsing, with the line it stands
// on (2 here, after the newline), and so is an action that is not closed.
TEST(Template, ParsesOnlyItsTwoValues) {
  auto t = Template::Parse("t", "a{{.Port}}b{{ .AccountPages }}c{{ .Port }}");
  ASSERT_TRUE(t);
  // The values are put in as they are, the JSON's quotes included, so whatever is passed as the
  // account pages must have been escaped beforehand.
  EXPECT_EQ(t->Execute({5531, R"({"en":"u"})"}), R"(a5531b{"en":"u"}c5531)");
  EXPECT_EQ(Template::Parse("t", "plain")->Execute({1, ""}), "plain");
  auto unknown = Template::Parse("t", "x\n{{.Secret}}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(template: t:2: unknown action ".Secret")");
  EXPECT_FALSE(Template::Parse("t", "{{.Port"));
}

}  // namespace
}  // namespace kindrel::service
