/*
 * Runs the client against a local fake cloud over TLS and checks answers, error texts,
 * cancellation, streaming, the proxy setting and the choice of CA store. The fixture starts a
 * server for each test, and Trusting gives options that accept its certificate and ignore the
 * environment's proxy. Tests that change environment variables restore them before their
 * assertions, since the variables belong to the whole process.
 */
#include "kindrel/internal/httpclient/client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tools/fakecloud/fake_cloud.hpp"

namespace kindrel::httpclient {
namespace {

using namespace std::chrono_literals;

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.Start("key")); }

  // Tests change single fields of these options, so that each case differs from a working client
  // in one respect only.
  Options Trusting() {
    Options o;
    o.proxyFromEnvironment = false;
    o.extraRootCertificates = tools::fakecloud::FakeCloud::CaPem();
    return o;
  }
  std::string Url(const std::string& path) {
    // The port is known only once SetUp has started the server, so the address is built on demand.
    return "https://localhost:" + std::to_string(cloud_.Port()) + path;
  }

  tools::fakecloud::FakeCloud cloud_;
};

TEST_F(HttpClient, AnswersWithStatusLineAndBody) {
  // The answers are used up in order: the first request gets the 200, the second the 404.
  ASSERT_TRUE(cloud_.Route("/r/", {{200, R"({"a":1})", 0}, {404, "", 0}}));
  Client client(Trusting());
  auto ok = client.Do(common::Context(), Request{"GET", Url("/r/x?q=1"), {{"X-A", "b"}}, ""});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->statusText, "200 OK");
  EXPECT_EQ(ok->body, R"({"a":1})");
  auto tap = cloud_.WaitTap("http", 5s);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->value("path", std::string()), "/r/x?q=1");
  auto missing = client.Do(common::Context(), Request{"GET", Url("/r/y"), {}, ""});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->statusText, "404 Not Found");
}

TEST_F(HttpClient, FailuresNameOnlyTheOrigin) {
  // The 5000 ms delay is far beyond the 200 ms time-out set below, and the 5000-byte body is over
  // the 4096-byte cap.
  ASSERT_TRUE(cloud_.Route("/slow/", {}, {200, "{}", 5000}));
  ASSERT_TRUE(cloud_.Route("/big/", {}, {200, std::string(5000, 'x'), 0}));
  const std::string secretPath = "/slow/tok-SECRET?key=k#frag";
  struct Case {
    const char* name;
    Options options;
    std::string url;
    // Null where the failure is curl's own and has no error value to match; only the text is
    // checked then.
    const common::Error* cause;
  };
  Options timeout = Trusting();
  timeout.timeout = 200ms;
  Options small = Trusting();
  small.bodyLimit = 4096;
  Options untrusted;
  untrusted.proxyFromEnvironment = false;
  const Case cases[] = {
      {"time-out", timeout, Url(secretPath), &ErrTimeout},
      {"body over the cap", small, Url("/big/tok-SECRET"), &ErrBodyTooLarge},
      {"untrusted certificate", untrusted, Url("/slow/tok-SECRET"), nullptr},
      {"closed port", Trusting(), "https://user:pw@127.0.0.1:1/tok-SECRET", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    auto r = client.Do(common::Context(), Request{"GET", c.url, {}, ""});
    ASSERT_FALSE(r);
    const std::string& text = r.error().Message();
    EXPECT_TRUE(text.starts_with("GET https://")) << text;
    // Each of these strings occurs in some case's path, query, fragment or user information, so
    // finding one means that more than the origin got into the text.
    for (const char* secret : {"tok-SECRET", "key=k", "frag", "pw"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    if (c.cause != nullptr) {
      EXPECT_TRUE(common::Is(r.error(), *c.cause)) << text;
    }
  }
}

TEST_F(HttpClient, TheContextCancelsARequestInFlight) {
  ASSERT_TRUE(cloud_.Route("/slow/", {}, {200, "{}", 10000}));
  Client client(Trusting());
  auto [ctx, cancel] = common::WithCancel(common::Context());
  std::jthread canceler([&, cancel = cancel] {
    // Waits until the server has seen the request, so that the cancellation meets a transfer in
    // flight and not the check at the start of Stream.
    ASSERT_TRUE(cloud_.WaitTap("http", 5s));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = client.Do(ctx, Request{"GET", Url("/slow/x"), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(common::Is(r.error(), common::ErrCanceled)) << r.error().Message();
  // The answer takes 10 s to come, so returning within 8 s shows that the call did not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST_F(HttpClient, StreamsTheBodyOfASuccessToTheSink) {
  const std::string big(300000, 'z');
  // One answer for each of the four calls below, in their order: three successes, then the 404.
  ASSERT_TRUE(cloud_.Route("/r/", {{200, big, 0}, {200, big, 0}, {200, big, 0}, {404, "gone", 0}}));
  Client client(Trusting());
  std::string got;
  auto keep = [&got](std::string_view block) -> common::Status {
    got.append(block);
    return common::Ok();
  };
  auto whole = client.Stream(common::Context(), Request{"GET", Url("/r/"), {}, ""}, keep);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(got, big);
  EXPECT_TRUE(whole->body.empty());

  got.clear();
  auto firstBlock = [&got](std::string_view block) -> common::Status {
    got.append(block);
    return common::Fail(ErrEndBody);
  };
  auto ended = client.Stream(common::Context(), Request{"GET", Url("/r/"), {}, ""}, firstBlock);
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->status, 200);
  EXPECT_GT(got.size(), 0u);
  // curl hands over a body in blocks much smaller than 300000 bytes, so stopping at the first
  // leaves most of it unread.
  EXPECT_LT(got.size(), big.size());

  const common::Error full("disk full");
  auto failing = [&full](std::string_view) -> common::Status { return common::Fail(full); };
  auto failed = client.Stream(common::Context(), Request{"GET", Url("/r/"), {}, ""}, failing);
  ASSERT_FALSE(failed);
  // The sink's error has to survive the wrapping as the cause, not turn into curl's write error.
  EXPECT_TRUE(common::Is(failed.error(), full)) << failed.error().Message();

  got.clear();
  auto notFound = client.Stream(common::Context(), Request{"GET", Url("/r/"), {}, ""}, keep);
  ASSERT_TRUE(notFound) << notFound.error().Message();
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, "gone");
  // The sink is for 2xx answers only: the 404's text is in the response and the sink saw none of
  // it.
  EXPECT_TRUE(got.empty());

  Options httpsOnly = Trusting();
  httpsOnly.httpsOnly = true;
  auto plain =
      Client(httpsOnly).Do(common::Context(), Request{"GET", "http://127.0.0.1:1/", {}, ""});
  ASSERT_FALSE(plain);
  // Nothing is expected to listen on port 1, so a failure alone would prove little; the word
  // "protocol" shows that the scheme was refused.
  EXPECT_NE(plain.error().Message().find("protocol"), std::string::npos) << plain.error().Message();
}

TEST_F(HttpClient, TheEnvironmentsProxyUnlessTurnedOff) {
  ASSERT_TRUE(cloud_.Route("/r/", {}, {200, "{}", 0}));
  // A proxy that refuses every connection: only a request that ignores it gets through.
  ASSERT_EQ(setenv("https_proxy", "http://127.0.0.1:1", 1), 0);
  // Emptied so that an exemption for localhost in the caller's environment cannot bypass the
  // proxy.
  ASSERT_EQ(setenv("no_proxy", "", 1), 0);
  Options viaProxy = Trusting();
  viaProxy.proxyFromEnvironment = true;
  auto proxied = Client(viaProxy).Do(common::Context(), Request{"GET", Url("/r/"), {}, ""});
  auto direct = Client(Trusting()).Do(common::Context(), Request{"GET", Url("/r/"), {}, ""});
  // Cleared before the assertions, because a failed ASSERT returns and would leave the variables
  // set for later tests.
  unsetenv("https_proxy");
  unsetenv("no_proxy");
  EXPECT_FALSE(proxied);
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->status, 200);
}

// SSL_CERT_FILE replaces the system's store, as it does for the cloud link's TLS.
TEST_F(HttpClient, TheStoreThatSslCertFileNames) {
  ASSERT_TRUE(cloud_.Route("/r/", {}, {200, "{}", 0}));
  const std::string ca = ::testing::TempDir() + "/httpclient-ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before curl
  // reads it.
  std::ofstream(ca) << tools::fakecloud::FakeCloud::CaPem();
  Options plain;
  plain.proxyFromEnvironment = false;
  // The control: without the variable the same options must fail, or the success below would show
  // nothing.
  auto untrusted = Client(plain).Do(common::Context(), Request{"GET", Url("/r/"), {}, ""});
  ASSERT_EQ(setenv("SSL_CERT_FILE", ca.c_str(), 1), 0);
  auto trusted = Client(plain).Do(common::Context(), Request{"GET", Url("/r/"), {}, ""});
  unsetenv("SSL_CERT_FILE");
  std::remove(ca.c_str());
  EXPECT_FALSE(untrusted);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->status, 200);
}

}  // namespace
}  // namespace kindrel::httpclient
