// The embedded page in a real browser (headless Chromium through tools/localpage) against the
// in-process local API over doubles. Screenshots in light and dark are kept in the build tree.
// The install flow runs against the real service (kindrel/update_test.cpp).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/testing.hpp"
#include "kindrel/internal/service/testing.hpp"
#include "kindrel/internal/service/web.hpp"
#include "tools/localpage/checks.hpp"

namespace kindrel::service {
namespace {

TEST(EmbeddedPage, InChromium) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  const std::string evil = R"(<img src=x onerror="window.__xss=1">)";
  testing::Doubles d;
  testing::FakeRegistry& registry = d.registry;
  events::Broadcaster& events = d.events;
  registry.Set({{"QZR05-00001", "192.168.1.5", "", false, false, false},
                {"QZR06-00002", "10.0.0.2", "50001", true, true, false},
                {"QZR02-00003", "10.0.0.3", "50001", false, false, false},
                {evil, "10.0.0.4", "50001", false, false, false},
                {"QZR03-00005", "10.0.0.5", "50001", false, false, false}});
  registry.Refuse("QZR03-00005");
  registry.SetSettingsProblem("read /opt/quelda-kindrel/settings.json: larger than 16777216 bytes");
  d.state.Set(static_cast<kindrel::State>(12));  // a word the page does not know
  testing::RunningWeb web(d);
  ASSERT_TRUE(web.Listening());

  // Once the page's lock has reached the service, a device appears and the cloud's ban is
  // announced on the event stream: the page must re-read the list before its 8 s poll.
  std::jthread cloud([&](std::stop_token stop) {
    bool locked = common::testing::WaitUntil(
        [&] {
          return stop.stop_requested() || (events.Subscribers() > 0 && registry.All()[2].IsBlocked);
        },
        std::chrono::seconds(60));
    if (!locked || stop.stop_requested()) return;
    auto devices = registry.All();
    devices.push_back({"QZR10-00009", "10.0.0.9", "50001", false, false, true});
    registry.Set(devices);
    events.NotifyBanned("QZR10-00009");
  });

  const std::string shots = VESK_BINARY_DIR "/screenshots";
  std::filesystem::create_directories(shots);
  auto checks = tools::localpage::RunChecks(
      "page_check.mjs", "http://127.0.0.1:" + std::to_string(web.Port()) + " " + shots);
  cloud.request_stop();
  (void)web.Stop();

  std::vector<std::string> expected{"usb address",
                                    "unread settings are said",
                                    "locked and busy counts as locked",
                                    "serial shows as text",
                                    "unknown state leaves the card",
                                    "lock flips at once",
                                    "failing lock re-reads the list",
                                    "event re-reads the list before the poll",
                                    "screenshots",
                                    "every language has every text",
                                    "noto-sans-sc holds every character",
                                    "noto-sans-tc holds every character",
                                    "zh-Hans card and shelves",
                                    "zh-Hans drawn in the page's fonts",
                                    "zh-Hant card and shelves",
                                    "zh-Hant drawn in the page's fonts",
                                    "russian names and logo"};
  tools::localpage::ExpectChecks(checks, expected);
  EXPECT_TRUE(registry.All()[2].IsBlocked);  // the lock's POST reached the registry
}

}  // namespace
}  // namespace kindrel::service
