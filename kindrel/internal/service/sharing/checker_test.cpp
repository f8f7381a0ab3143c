/*
 * Runs the sharing check against a local fake cloud over HTTPS: what the request looks like, how
 * each failure reads, and when a slow answer is given up. The fixture supplies the checker and a
 * connection URL with a user, password, query and fragment, parts that must not turn up in an
 * error. Log lines are captured so that they can be searched for the token too.
 */
#include "kindrel/internal/service/sharing/checker.hpp"

#include <gtest/gtest.h>

#include "kindrel/logs/capture.hpp"
#include "tools/fakecloud/fake_cloud.hpp"

namespace kindrel::service::sharing {
namespace {

using namespace std::chrono_literals;

// A full answer in which only the state varies. The two times cover both a plain UTC form and one
// with a fraction and an offset, and the null fields exercise the optional ones.
std::string Answer(const std::string& state) {
  return R"({"state":")" + state +
         R"(","isAccessible":true,"session":{"id":"s1","token":"tok","status":"ACTIVE",)"
         R"("startAt":"2026-12-15T18:00:00Z","endAt":"2026-12-15T20:00:00.5+03:00",)"
         R"("revokedAt":null,"revokedBy":null,"description":null,"userId":"u1",)"
         R"("device":{"serial":"ZRN1","ip":"10.0.0.2","port":"50001","isBusy":false,)"
         R"("isBlocked":false,"isBanned":false}}})";
}

class Sharing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.Start("key")); }

  // The proxy setting of the environment is ignored so that requests go straight to the fake
  // cloud, whose CA is added as a root.
  Checker NewChecker(std::chrono::nanoseconds timeout = 3s) {
    httpclient::Options o;
    o.timeout = timeout;
    o.proxyFromEnvironment = false;
    o.extraRootCertificates = tools::fakecloud::FakeCloud::CaPem();
    return Checker(std::make_shared<httpclient::Client>(o));
  }
  std::string ConnUrl() {
    return "wss://user:pw@localhost:" + std::to_string(cloud_.Port()) + "/relay/s1?k=q#f";
  }

  logs::Capture capture_;
  tools::fakecloud::FakeCloud cloud_;
};

TEST_F(Sharing, AnActiveSessionPassesOnTheConnectionHostOverHttps) {
  ASSERT_TRUE(cloud_.Route(std::string(kAccessPath), {{200, Answer("ACTIVE_SESSION"), 0}}));
  // Mixes characters that have to be escaped in a path segment (space, slash, question mark,
  // percent, hash) with some that may stay, such as & = : @ and ~.
  const std::string token = "a b/c?d%e#f&g=h:i@j~k";
  EXPECT_TRUE(NewChecker().Check(common::Context(), token, ConnUrl()));
  auto tap = cloud_.WaitTap("http", 5s);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->value("path", std::string()),
            "/device-share/access/a%20b%2Fc%3Fd%25e%23f&g=h:i@j~k");
  // The fake cloud's decoded remainder equals the token again, so escaping lost nothing.
  EXPECT_EQ(tap->value("rest", std::string()), token);
  EXPECT_EQ(capture_.Count("Checker: sharing state(ACTIVE_SESSION)"), 1u);
}

TEST_F(Sharing, FailuresNeverShowTheToken) {
  const std::string token = "tok-SECRET-77";
  struct Case {
    const char* name;
    tools::fakecloud::HttpAnswer answer;
    std::string token;
    std::string url;
    std::string want;  // the whole text, or its start when it ends with "..."
  };
  std::string bad = Answer("ACTIVE_SESSION");
  // The replacement has a space for the T and lacks the zone, so it is no RFC 3339 time. Only
  // startAt is changed, which is why the error names that field.
  bad.replace(bad.find("2026-12-15T18:00:00Z"), 20, "2026-12-15 18:00:00");
  // Several cases plant the token where an error could repeat it: in a body that is not JSON, in a
  // bad port URL and in a query. The oversized body is 1048577 bytes, one more than 1 MiB.
  const Case cases[] = {
      {"another state",
       {200, Answer("EXPIRED"), 0},
       token,
       ConnUrl(),
       "sharing is not active: EXPIRED"},
      {"empty state", {200, Answer(""), 0}, token, ConnUrl(), "sharing is not active: "},
      {"status", {403, "", 0}, token, ConnUrl(), "unexpected status: 403 Forbidden"},
      {"wrong type",
       {200, R"({"state":"ACTIVE_SESSION","isAccessible":"yes"})", 0},
       token,
       ConnUrl(),
       "unmarshal response: json: cannot unmarshal string into field isAccessible..."},
      {"bad time", {200, bad, 0}, token, ConnUrl(), "unmarshal response: field session.startAt..."},
      {"not json", {200, "tok-SECRET-77", 0}, token, ConnUrl(), "unmarshal response: json:..."},
      {"body over the cap",
       {200, std::string((1 << 20) + 1, ' '), 0},
       token,
       ConnUrl(),
       "read response body: GET https://localhost:..."},
      {"empty token", {200, "", 0}, "", ConnUrl(), "sharing token or connection url is empty"},
      {"empty url", {200, "", 0}, token, "", "sharing token or connection url is empty"},
      {"bad url", {200, "", 0}, token, "wss://h:port/tok-SECRET-77", "parse conn url: ..."},
      {"refused",
       {200, "", 0},
       token,
       "wss://127.0.0.1:1/x?tok-SECRET-77",
       "do request: GET https://127.0.0.1:1: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The route is set anew for each case, also for those that fail before any request is sent.
    ASSERT_TRUE(cloud_.Route(std::string(kAccessPath), {c.answer}));
    auto st = NewChecker().Check(common::Context(), c.token, c.url);
    ASSERT_FALSE(st);
    const std::string& text = st.error().Message();
    if (c.want.ends_with("...")) {
      // Drops the three dots and compares the start only, so "parse conn url: ..." accepts any
      // cause after the prefix.
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    for (const char* secret : {"tok-SECRET-77", "pw", "k=q"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  EXPECT_EQ(capture_.Text().find(token), std::string::npos);
  // One line each from the empty token and the empty URL.
  EXPECT_EQ(capture_.Count("Checker: sharing token or connection url is empty"), 2u);
}

TEST_F(Sharing, ASlowCloudFailsTheCheckAfterTheTimeOut) {
  // The answer would be a good one, but comes after 4 s, past the checker's 3 s. Ending between
  // 2.9 s and 3.9 s shows that the time-out ended the check and not the late answer.
  ASSERT_TRUE(cloud_.Route(std::string(kAccessPath), {{200, Answer("ACTIVE_SESSION"), 4000}}));
  auto started = std::chrono::steady_clock::now();
  auto st = NewChecker().Check(common::Context(), "t", ConnUrl());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("do request: ")) << st.error().Message();
  EXPECT_TRUE(common::Is(st.error(), httpclient::ErrTimeout));
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 3900ms);
}

}  // namespace
}  // namespace kindrel::service::sharing
