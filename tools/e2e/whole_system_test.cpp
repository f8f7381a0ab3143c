// The whole system of `make run` (scripts/run-demo) inside the loopback namespace: the service
// finds the simulated Zarn through its discovery setting, lists it on its local API, and the
// vesk it launches on the fake cloud's start serves the user's page its 1 kHz AM tone; a user who
// leaves ends that session without an error line; the local page shows no fault and every
// request it makes is answered; Ctrl+C (the signal to the script's whole process group) ends it
// all cleanly.

#include <optional>
#include <regex>

#include "kindrel/internal/httpclient/client.hpp"
#include "tools/e2e/rig.hpp"
#include "tools/localpage/checks.hpp"

namespace {

using namespace tools::e2e;

const std::string kSerial = "QZR05261200001";  // the discoverable simulated Zarn's

// The rig's checks without its own relay and radio: the script brings the system's.
class WholeSystem : public EndToEnd {
 protected:
  void SetUp() override { ASSERT_EQ(vesk::webRTC::testing::EnterLoopbackNamespace(), ""); }
  void TearDown() override {}

  // The first capture of pattern in what the script wrote, once it is there.
  static std::string Await(VeskChild& script, const std::string& pattern,
                           std::chrono::seconds limit) {
    const std::regex re(pattern);
    std::smatch m;
    std::string out;
    common::testing::WaitUntil(
        [&] {
          out = script.Output();
          return std::regex_search(out, m, re);
        },
        limit);
    return m.empty() ? "" : m.size() > 1 ? m[1].str() : m[0].str();
  }
  // Whether text comes n times in what the script wrote, by the limit.
  static bool AwaitCount(VeskChild& script, const std::string& text, size_t n,
                         std::chrono::seconds limit) {
    return common::testing::WaitUntil(
        [&] {
          const std::string out = script.Output();
          size_t count = 0;
          for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            ++count;
          }
          return count >= n;
        },
        limit);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
};

TEST_F(WholeSystem, TheServiceFindsTheRadioAndTheVeskItStartsServesTheTone) {
  VeskChild script({vesk::webRTC::testing::SourceDir() + "/scripts/run-demo", VESK_BINARY_DIR}, {},
                   "/bin/bash", true);
  const std::string relay = Await(script, "User page: +http://[^ ]*\\?relay=(ws://[^ \n]*)", 30s);
  // Printed once the service listens on it.
  const std::string local = Await(script, "Local page: +(http://[^ \n]*)", 30s);
  ASSERT_FALSE(relay.empty()) << script.Output();
  ASSERT_FALSE(local.empty()) << script.Output();

  // The user comes to the page; the fake cloud starts vesk for it once the service's link is up
  // (one reconnect period after its start) and its device list shows the radio.
  std::optional<User> user(std::in_place, relay, "");
  ASSERT_TRUE(user->Ready()) << "the page has no WebCodecs";
  ASSERT_TRUE(user->Step({{"op", "await_open"}})["ok"]);
  ASSERT_NE(Await(script, "told it that its user is there", 40s), "") << script.Output();
  ASSERT_NE(Await(script, "vesk is ready: press start", 5s), "") << script.Output();

  kindrel::httpclient::Options direct;
  direct.proxyFromEnvironment = false;
  auto get = [&](const std::string& path) {
    auto r =
        kindrel::httpclient::Client(direct).Do(common::Context(), {"GET", local + path, {}, ""});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  const json listed = get("api/devices");
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed;
  EXPECT_EQ(listed[0]["serial"], kSerial);
  EXPECT_EQ(listed[0]["ip"], "127.0.0.1");
  EXPECT_EQ(listed[0]["isBusy"], true) << "vesk runs for it";
  // The providers' addresses of the setting: the fake cloud's geolocation.
  EXPECT_EQ(get("api/location").value("city", ""), "Loopback");
  // The local page in a browser, with the fake cloud answering its release check.
  tools::localpage::ExpectChecks(
      tools::localpage::RunChecks("demo_check.mjs", local),
      {"no error bar after a check for updates", "the check finds the latest version",
       "no error bar on load", "no request failed"});

  // The receiver starts in AM: the modulated carrier at its tuning gives the tone.
  EXPECT_TRUE(user->Command("start")["ok"]);
  RegulateGain(*user);
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "AM through the vesk the service started");

  // The user leaves: 8 s later vesk ends its session, the usual end, which neither vesk nor
  // the service logs as an error, though vesk's exit code is 1.
  user.reset();
  ASSERT_NE(Await(script,
                  "main:(work: core: timed out waiting for peer connection: the client left)", 40s),
            "")
      << script.Output();
  ASSERT_NE(Await(script, "Kindrel: handle start-connection command\\(waiting device", 10s), "")
      << script.Output();
  for (const std::string& line : Lines(script.Output())) {
    const bool end = line.find("the client left") != std::string::npos ||
                     line.find("end: exit status 1") != std::string::npos;
    if (end && !line.starts_with("vesk: ")) {
      EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
    }
    const bool noUser = line.find("no connection selected") != std::string::npos;
    if (noUser && line.find("[ERROR]") != std::string::npos) ADD_FAILURE() << line;
  }

  // A new user brings a new start, and Ctrl+C comes while that vesk drives the radio.
  user.emplace(relay, "");
  ASSERT_TRUE(user->Ready());
  ASSERT_TRUE(user->Step({{"op", "await_open"}})["ok"]);
  ASSERT_TRUE(AwaitCount(script, "told it that its user is there", 2, 60s)) << script.Output();
  ASSERT_TRUE(AwaitCount(script, "\nvesk is ready: press start\n", 2, 10s)) << script.Output();
  EXPECT_TRUE(user->Command("start")["ok"]);
  EXPECT_TRUE(user->Sync());

  script.Signal(SIGINT);
  const auto code = script.Wait(30s);
  const std::string out = script.Output();
  ASSERT_TRUE(code) << out;
  EXPECT_EQ(*code, 0) << out;
  EXPECT_NE(out.find("Work: got interrupt, gracefully shutting down..."), std::string::npos) << out;
  // vesk, which the Ctrl+C reaches too, ends its session and gives the radio back, which is
  // still there to answer.
  EXPECT_NE(out.find("StartApp:gracefully stopped"), std::string::npos) << out;
  EXPECT_EQ(out.find("session sender: no reply"), std::string::npos) << out;
  // The service's whole run, a user who left and the Ctrl+C included, went as it should: none of
  // its lines is a warning or an error. (vesk's own may tell of a radio that a loaded machine
  // starved, which is no normal event.)
  for (const std::string& line : Lines(out)) {
    if (line.starts_with("[WARN]") || line.starts_with("[ERROR]")) ADD_FAILURE() << line;
  }
  ExpectNoSanitizerReport(out);
}

}  // namespace
