/*
 * Tests how a location is looked up, stored and refreshed, in three layers. The provider parsers
 * run on sample JSON with no network. The lookup runs over HTTPS against a local fake cloud, where
 * a delay in milliseconds on each route fixes the order in which the answers arrive. The service
 * runs on a fetch function supplied by the test, so its waiting time, queue and stored value can
 * be checked without real requests.
 */
#include "kindrel/internal/service/location/location.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "kindrel/internal/settings/settings.hpp"
#include "kindrel/logs/capture.hpp"
#include "tools/fakecloud/fake_cloud.hpp"

namespace kindrel::service::location {
namespace {

using namespace std::chrono_literals;
using models::Location;

const std::string kFirst =
    R"({"ip":"1.2.3.4","success":true,"country":"Germany","country_code":"DE","city":"Berlin",)"
    R"("latitude":52.5,"longitude":13.4})";
const std::string kSecond =
    R"({"ip":"1.2.3.4","city":"Paris","country_name":"France","country_code":"FR",)"
    R"("latitude":48.9,"longitude":2.35,"error":false})";
const std::string kThird =
    R"({"ipAddress":"1.2.3.4","countryName":"Italy","countryCode":"IT","cityName":"Rome",)"
    R"("latitude":41.9,"longitude":12.5})";
// Unlike the other three samples, this one carries its coordinates as texts, which ParseGeoJs has
// to turn into numbers.
const std::string kFourth =
    R"({"ip":"1.2.3.4","country":"Spain","country_code":"ES","city":"Madrid",)"
    R"("latitude":"40.4168","longitude":"-3.7038"})";

TEST(Providers, AnswerForms) {
  // One parser call with no request behind it: want holds either the location or the error whose
  // text the parser should give.
  struct Case {
    const char* name;
    Parse parse;
    std::string body;
    common::Result<Location> want;
  };
  // Only the fourth parser accepts coordinates as texts, and a text that is no finite number
  // becomes 0 instead of failing the answer: "12abc" is not read as 12, and "1e999" overflows to
  // 0. The last case shows that ParseFreeIpApi fails on a text where it needs a number.
  const Case cases[] = {
      {"first", ParseIpwhoIs, kFirst, Location{"DE", "Berlin", 52.5, 13.4}},
      {"first refuses", ParseIpwhoIs, R"({"success":false,"message":"reserved range"})",
       common::Fail("api error: reserved range")},
      {"second", ParseIpapiCo, kSecond, Location{"FR", "Paris", 48.9, 2.35}},
      {"second refuses", ParseIpapiCo, R"({"error":true,"reason":"RateLimited"})",
       common::Fail("api error: RateLimited")},
      {"third", ParseFreeIpApi, kThird, Location{"IT", "Rome", 41.9, 12.5}},
      {"fourth reads its texts", ParseGeoJs, kFourth, Location{"ES", "Madrid", 40.4168, -3.7038}},
      {"fourth: not a number gives 0", ParseGeoJs,
       R"({"country_code":"ES","city":"Madrid","latitude":"north","longitude":"12abc"})",
       Location{"ES", "Madrid", 0, 0}},
      {"fourth: a number that is not finite gives 0", ParseGeoJs,
       R"({"country_code":"ES","city":"Madrid","latitude":"NaN","longitude":"1e999"})",
       Location{"ES", "Madrid", 0, 0}},
      {"fourth: infinity gives 0", ParseGeoJs,
       R"({"country_code":"ES","city":"Madrid","latitude":"-Inf","longitude":"inf"})",
       Location{"ES", "Madrid", 0, 0}},
      {"a number as text", ParseFreeIpApi, R"({"latitude":"41.9"})",
       common::Fail("json: cannot unmarshal string into field latitude of type float64")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.parse(c.body);
    // Success has to match before either side is read, as the branches below take the value or the
    // error of both results.
    ASSERT_EQ(bool(got), bool(c.want)) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      // Only the first 22 characters count. That covers all of "api error: RateLimited", but just
      // "json: cannot unmarshal" of the last case, so the rest of the JSON library's wording may
      // change.
      EXPECT_EQ(got.error().Message().substr(0, 22), c.want.error().Message().substr(0, 22));
    }
  }
}

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.Start("key")); }
  // The real provider list pointed at the fake cloud, so each entry keeps its own parser. The
  // short names p1 to p4 replace the real ones because a failed lookup starts each error line with
  // the provider's name.
  std::vector<Provider> Fakes() {
    std::string base = "https://localhost:" + std::to_string(cloud_.Port());
    auto providers = Providers(
        {base + "/p1/", base + "/p2/json/", base + "/p3/api/json", base + "/p4/v1/ip/geo.json"});
    for (size_t i = 0; i < providers.size(); ++i) providers[i].name = "p" + std::to_string(i + 1);
    return providers;
  }
  // Takes exactly four answers, in provider order, as the loop reads answers[0] to answers[3]
  // unchecked. Each is {status, body, delay in ms}. A failed ASSERT_TRUE leaves only this helper,
  // not the calling test.
  void Answers(const std::vector<tools::fakecloud::HttpAnswer>& answers) {
    const char* prefixes[] = {"/p1/", "/p2/", "/p3/", "/p4/"};
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(cloud_.Route(prefixes[i], {answers[i]}));
  }
  // The fake cloud's certificate comes from its own CA, which the lookup has to be given for the
  // TLS handshakes to succeed.
  common::Result<Location> Get() {
    return GetLocation(common::Context(), Fakes(),
                       LookupOptions(tools::fakecloud::FakeCloud::CaPem()));
  }

  logs::Capture capture_;
  tools::fakecloud::FakeCloud cloud_;
};

TEST_F(Lookup, TheFirstCompleteAnswerWinsWhateverItsPlace) {
  // Only the third provider answers at once. A lookup that preferred the list order, or waited for
  // everyone, would need at least 8 s and break the 7 s bound below.
  Answers({{200, kFirst, 8000}, {200, kSecond, 8000}, {200, kThird, 0}, {200, kFourth, 8000}});
  auto begin = std::chrono::steady_clock::now();
  auto got = Get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Location{"IT", "Rome", 41.9, 12.5}));
  // The others were canceled, not awaited (their answers would come 8 s after the requests).
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 7s);
  auto tap = cloud_.WaitTap("http", 5s);
  ASSERT_TRUE(tap);
  auto headers = tap->value("headers", nlohmann::json::object());
  EXPECT_EQ(headers.value("user-agent", ""), "geoip-locator/1.0");
  EXPECT_EQ(headers.value("accept", ""), "application/json");
}

TEST_F(Lookup, AllFailingGivesOneLineEachInArrivalOrder) {
  // Apart by more than a loaded machine's TLS handshake can take; the first provider answers
  // after its 5 s deadline.
  Answers({{200, R"({"success":false,"message":"quota"})", 8000},
           {500, "", 0},
           {200, R"({"countryCode":"IT"})", 1000},
           {200, "not json", 2000}});
  // The delays give the order p2 (0 s), p3 (1 s), p4 (2 s), p1 (5 s deadline). The body of p1
  // would come after 8 s, so its "quota" text never shows up and the deadline error stands in its
  // line.
  auto got = Get();
  ASSERT_FALSE(got);
  // The text for p4 is taken from the parser itself, so this test fixes the layout of the lines
  // and not the JSON library's wording. The line of p1 shows its URL only up to the port, without
  // the path.
  EXPECT_EQ(got.error().Message(),
            "all geolocation providers failed: p2: http status 500\n"
            "p3: incomplete data\n"
            "p4: " +
                ParseGeoJs("not json").error().Message() + "\n" + "p1: GET https://localhost:" +
                std::to_string(cloud_.Port()) + ": context deadline exceeded");
}

// A store in memory that counts its writes, so a test can tell a skipped save from one that wrote
// the same value again.
class recordingStore final : public models::LocationStore {
 public:
  Location GetLocation() override { return stored; }
  void SetNewLocation(const Location& l) override {
    stored = l;
    ++writes;
  }
  Location stored;
  int writes = 0;
};

TEST(Service, RefreshesAreRateLimitedOnTheInjectedClock) {
  logs::Capture capture(logs::Level::DEBUG);
  common::ManualClock clock;
  auto store = std::make_shared<recordingStore>();
  std::atomic<int> fetches{0};
  // The fetch function captures answer by reference, so assigning to it later changes what the
  // next fetch returns. It and fetches are declared before the service and so outlive it.
  common::Result<Location> answer = common::Fail("offline");
  Service s(
      store,
      [&](const common::Context&) {
        ++fetches;
        return answer;
      },
      clock);
  EXPECT_FALSE(s.UpdateLocation(common::Context()));
  EXPECT_EQ(capture.Count("update location failed offline"), 1u);
  clock.Advance(10500ms);
  // 10.5 s after the first attempt 19.5 s of the 30 s are left, and the message rounds them up to
  // 20. The refusal comes without a fetch, so the count stays at 1.
  auto refused = s.UpdateLocation(common::Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "wait 20 seconds to try again");
  EXPECT_TRUE(common::Is(refused.error(), models::ErrRefreshTooSoon));
  EXPECT_EQ(fetches.load(), 1);
  clock.Advance(19500ms);  // 30 s after the failed attempt
  answer = Location{"DE", "Berlin", 1, 2};
  // Passing here also shows that the refused call did not start the 30 s anew: counted from that
  // call, only 19.5 s would have gone by.
  EXPECT_TRUE(s.UpdateLocation(common::Context()));
  EXPECT_EQ(fetches.load(), 2);
  clock.Advance(29999ms);
  // A successful attempt starts the wait as a failed one does. After 29.999 s a single millisecond
  // is left, which still reads as 1 second.
  EXPECT_EQ(s.UpdateLocation(common::Context()).error().Message(), "wait 1 seconds to try again");
}

TEST(Service, SavingQueuesOnlyTheNewestChangedLocation) {
  auto store = std::make_shared<recordingStore>();
  Service s(store, [](const common::Context&) { return common::Fail("unused"); });
  const Location a{"DE", "Berlin", 1, 2}, b{"FR", "Paris", 3, 4};
  s.SaveLocation(a);
  // Saving the same location again neither writes to the store nor queues it a second time: one
  // write, one queued entry.
  s.SaveLocation(a);
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(s.Locations().TryRecv(), a);
  EXPECT_EQ(s.Locations().TryRecv(), std::nullopt);
  s.SaveLocation(b);
  // Here a counts as changed, since b was saved in between. It takes the place of the unread b in
  // the queue, so a slow reader gets the newest location only.
  s.SaveLocation(a);
  EXPECT_EQ(s.Locations().TryRecv(), a);
  EXPECT_EQ(s.Locations().TryRecv(), std::nullopt);
}

TEST(Service, AValidStoredLocationSendsNoRequestAndAFailedLookupSavesAnEmptyOne) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "location_service";
  // A settings file left by an earlier run would hold a valid location, and the first call would
  // then send no request.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto settings = std::make_shared<settings::Settings>((dir / "settings.json").string());
  std::atomic<int> fetches{0};
  Service s(settings, [&](const common::Context&) -> common::Result<Location> {
    ++fetches;
    return common::Fail("offline");
  });
  // With nothing stored the service fetches once, and the failure reaches the caller as an empty
  // location, not as an error.
  EXPECT_EQ(s.GetLocation(common::Context()), Location{});
  EXPECT_EQ(fetches.load(), 1);
  settings->SetNewLocation({"DE", "Berlin", 1, 2});
  EXPECT_EQ(s.GetLocation(common::Context()), (Location{"DE", "Berlin", 1, 2}));
  // Still 1: the location now in the settings was returned without another fetch.
  EXPECT_EQ(fetches.load(), 1);
}

}  // namespace
}  // namespace kindrel::service::location
