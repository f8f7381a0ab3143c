// The local page of the real `kindrel work` in Chromium, with the fake cloud as its cloud: a
// device ban the cloud sends reaches the page through the service's own event stream. Like every
// test of this program it runs in the network namespace of the test (service_commands_test.cpp).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/context.hpp"
#include "common/testing.hpp"
#include "kindrel/internal/cmd/cmd.hpp"
#include "kindrel/internal/kindrel/cloud_side.hpp"
#include "kindrel/process_testing.hpp"
#include "tools/fakecloud/fake_cloud.hpp"
#include "tools/localpage/checks.hpp"

namespace kindrel::testing {
namespace {

TEST(LocalPageOfTheService, ACloudBanReReadsTheDeviceList) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  if (!EnterLoopbackNamespace()) GTEST_SKIP() << "no network namespace of our own";
  const std::string key = "k-page";
  tools::fakecloud::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start(key));
  fs::path dir = TempDir("kindrel-page");
  fs::copy_file(kKindrel, dir / "kindrel");
  nlohmann::json credentials = {
      {"url", cloud.Url("/kindrel")}, {"apiKey", key}, {"kindrelId", "kid-page"}};
  std::ofstream(dir / "site.qkf") << common::Base64Encode(credentials.dump());
  std::ofstream(dir / "ca.pem") << tools::fakecloud::FakeCloud::CaPem();
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  ::setenv("VESK_KEY_FILE", (dir / "start.key").c_str(), 1);
  const common::testing::ReservedPorts webPort;
  const int port = webPort.First();
  pid_t pid = Spawn({(dir / "kindrel").string(), "work", "--logs", "--http", std::to_string(port)},
                    dir / "out.txt", dir / "err.txt");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("VESK_KEY_FILE");
  ASSERT_NE(pid, 0);
  // The link's first attempt comes one reconnect period after the start.
  bool linked = common::testing::WaitUntil(
      [&] {
        auto f = cmd::fetchStatus(common::Context(), port, std::chrono::seconds(2));
        return f && f->status.cloud == "ok";
      },
      kindrel::kReconnectEvery + common::testing::kDeadline);
  std::vector<nlohmann::json> checks;
  bool banned = false;
  if (linked) {
    checks = tools::localpage::RunChecks(
        "cloud_ban_check.mjs", "http://127.0.0.1:" + std::to_string(port),
        [&](const std::string& op) {
          if (op == "ready") {
            banned = cloud.Event("device-blocked", R"({"serial":"QZR0500009"})").has_value();
          }
        });
  }
  int status = Terminate(pid);
  std::string log = Slurp(dir / "out.txt");
  fs::remove_all(dir);
  ASSERT_TRUE(linked) << log;
  EXPECT_TRUE(banned);
  tools::localpage::ExpectChecks(checks, {"cloud ban re-reads the list through the event stream"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kindrel::testing
