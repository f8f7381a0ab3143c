/*
 * Runs a Node.js script as a child process and steers it over a control link, so that a test can
 * set what the cloud answers and see what reached it. Start launches the process, reads the second
 * port from its output and then opens the control link that the requests and waits go through. The
 * scripting methods build a JSON object whose "op" names the action, pass it to Request and reduce
 * the reply to a status. WaitTap and NextMessage work the other way round and wait for what the
 * script reports.
 */
#include "tools/fakecloud/fake_cloud.hpp"

#include <fstream>
#include <sstream>

namespace tools::fakecloud {
namespace {

// Steps from the tools directory to its sibling common, where the certificates and keys lie; the
// name is appended as it is.
std::string testdata(const std::string& name) {
  return relay::NodeProcess::ToolsDir() + "/../common/websocket/testdata/" + name;
}

// Serves listed answers and defaults alike, so both reach the script with the same three keys.
nlohmann::json answerJson(const HttpAnswer& a) {
  return {{"status", a.status}, {"body", a.body}, {"delayMs", a.delayMs}};
}

// Drops the reply's JSON and keeps only whether the request succeeded, passing its error on.
common::Status ok(const common::Result<nlohmann::json>& r) {
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

}  // namespace

// Stop therefore also runs after a Start that failed half way, and a second time after an explicit
// Stop.
FakeCloud::~FakeCloud() { Stop(); }

common::Status FakeCloud::Start(const std::string& apiKey) {
  std::vector<std::string> args{"--cert",
                                testdata("server.pem"),
                                "--key",
                                testdata("server.key"),
                                "--api-key",
                                apiKey,
                                "--untrusted-cert",
                                testdata("self_signed.pem"),
                                "--untrusted-key",
                                testdata("self_signed.key")};
  // The port line and the control link both depend on the running process, so a failed launch
  // returns before either is tried.
  if (auto st = process_.Start("../fakecloud/fakecloud.js", args); !st) return st;
  auto untrusted = process_.Lines("untrusted ");
  if (untrusted.empty()) return common::Fail("the fake cloud printed no untrusted port");
  // The prefix "untrusted " is 10 characters long: of "untrusted 40123" substr(10) leaves 40123.
  untrustedPort_ = std::stoi(untrusted.front().substr(10));
  return control_.Start(process_);
}

// The link is closed before the process at its other end is stopped.
void FakeCloud::Stop() {
  control_.Stop();
  process_.Stop();
}

// The host is spelled localhost because the certificate is made out to that name. The path must
// bring its own leading slash.
std::string FakeCloud::Url(const std::string& path) const {
  return "wss://localhost:" + std::to_string(Port()) + path;
}

// A file that cannot be opened yields an empty string, not an error.
std::string FakeCloud::CaPem() {
  std::ifstream in(testdata("ca.pem"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

common::Status FakeCloud::Script(const std::vector<std::string>& answers, const std::string& def) {
  return ok(Request({{"op", "script"}, {"answers", answers}, {"default", def}}));
}

common::Status FakeCloud::Silent(bool on) { return ok(Request({{"op", "silent"}, {"on", on}})); }

common::Status FakeCloud::Event(const std::string& event, const std::string& dataJson) {
  nlohmann::json req{{"op", "event"}, {"event", event}};
  // Parsed here so that the data nests as JSON and does not arrive as a quoted string; malformed
  // text makes parse throw.
  if (!dataJson.empty()) req["data"] = nlohmann::json::parse(dataJson);
  return ok(Request(req));
}

common::Status FakeCloud::SendText(const std::string& text) {
  return ok(Request({{"op", "send"}, {"text", text}}));
}

common::Status FakeCloud::Route(const std::string& prefix, const std::vector<HttpAnswer>& answers,
                                const HttpAnswer& def) {
  // Starts as an explicit array: a default-made json is null, and with no answers that null would
  // be sent in place of [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : answers) list.push_back(answerJson(a));
  return ok(Request(
      {{"op", "route"}, {"prefix", prefix}, {"answers", list}, {"default", answerJson(def)}}));
}

common::Status FakeCloud::Releases(const std::vector<HttpAnswer>& answers) {
  return releases(answers, std::nullopt);
}

common::Status FakeCloud::Releases(const std::vector<HttpAnswer>& answers, const HttpAnswer& def) {
  return releases(answers, def);
}

// Both public overloads end here; without def the "default" key is left out altogether, which is
// how the script can tell the two apart.
common::Status FakeCloud::releases(const std::vector<HttpAnswer>& answers,
                                   const std::optional<HttpAnswer>& def) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : answers) list.push_back(answerJson(a));
  nlohmann::json req{{"op", "release"}, {"answers", list}};
  if (def) req["default"] = answerJson(*def);
  return ok(Request(req));
}

common::Result<ArtifactInfo> FakeCloud::Artifact(const std::string& id, const std::string& path,
                                                 ArtifactMode mode, int chunkDelayMs) {
  // Indexed by the enum's value, so the order must match ArtifactMode: Corrupt is 3 and picks
  // "corrupt".
  static constexpr const char* kModes[] = {"exact", "long", "short", "corrupt", "slow"};
  auto r = Request({{"op", "artifact"},
                    {"id", id},
                    {"file", path},
                    {"mode", kModes[static_cast<int>(mode)]},
                    {"chunkDelayMs", chunkDelayMs}});
  if (!r) return common::Fail(r.error());
  // A field absent from the reply becomes 0 or an empty string, not an error.
  return ArtifactInfo{r->value("size", int64_t{0}), r->value("sha256", std::string())};
}

common::Result<nlohmann::json> FakeCloud::Request(const nlohmann::json& request) {
  return control_.Request(request);
}

common::Result<int> FakeCloud::Attempts() {
  auto r = Request({{"op", "status"}});
  if (!r) return common::Fail(r.error());
  return r->value("attempts", 0);
}

common::Result<nlohmann::json> FakeCloud::WaitTap(const std::string& kind,
                                                  std::chrono::milliseconds limit) {
  return control_.WaitTap(kind, limit);
}

// One deadline covers the whole call, so skipped pings use up the limit: with 1000 ms, a ping
// after 400 ms leaves 600 ms for the next wait.
common::Result<std::string> FakeCloud::NextMessage(std::chrono::milliseconds limit,
                                                   bool skipPings) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast cuts to whole milliseconds, so less than 1 ms left already counts as a timeout.
    if (left.count() <= 0) return common::Fail(common::ErrTimeout);
    auto tap = control_.WaitTap("message", left);
    if (!tap) return common::Fail(tap.error());
    std::string text = tap->value("text", std::string());
    // A ping is recognised by its exact text, spaces included; the same JSON spaced otherwise is
    // returned as a message.
    if (skipPings && text == R"({ "event": "ping" })") continue;
    return text;
  }
}

}  // namespace tools::fakecloud
