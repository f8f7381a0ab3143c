#include "common/websocket/url.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/websocket/proxy.hpp"

namespace common::websocket {
namespace {

TEST(UrlTest, ParsesAndPrintsBack) {
  struct Case {
    std::string text, host, hostname, port, target;
  };
  const Case cases[] = {
      {"wss://relay.example.com/ws", "relay.example.com", "relay.example.com", "", "/ws"},
      {"ws://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1", "8080", "/"},
      {"wss://u:p@h.example:443/a/b?token=1&x=2#frag", "h.example:443", "h.example", "443",
       "/a/b?token=1&x=2"},
      {"ws://[::1]:9000/p", "[::1]:9000", "::1", "9000", "/p"},
      {"WSS://Host/x?", "Host", "Host", "", "/x?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->RequestTarget(), c.target);
    std::string back = c.text;
    back.replace(0, back.find(':'), url->scheme);  // the scheme reads in lower case
    EXPECT_EQ(url->String(), back);
  }
}

TEST(UrlTest, RedactsUserInfoQueryAndFragment) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"wss://user:secret@relay.example.com:8443/session/7?token=abc#x",
       "wss://relay.example.com:8443/session/7"},
      {"ws://127.0.0.1:9/p", "ws://127.0.0.1:9/p"},
      {"wss://relay.example.com?key=1", "wss://relay.example.com"},
      {"ws://h:port/", "<invalid url>"},
      {"ws://h/%zz", "<invalid url>"},
      {"ws://h/\x01", "<invalid url>"},
      {":no-scheme", "<invalid url>"},
      {"a:b/c:d", "a:b/c:d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactUrl(c.text), c.want);
  }
}

TEST(ProxyTest, ChoosesFromTheEnvironment) {
  struct Case {
    std::string name, target;
    std::map<std::string, std::string> env;
    std::string want;  // the proxy's host, "" for direct, "error" for a failure
  };
  const Case cases[] = {
      {"wss uses HTTPS_PROXY",
       "wss://relay.example.com/ws",
       {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://other:1"}},
       "p:3128"},
      {"ws uses HTTP_PROXY",
       "ws://relay.example.com/ws",
       {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://other:1"}},
       "other:1"},
      {"lower-case names", "wss://relay.example.com", {{"https_proxy", "p:8"}}, "p:8"},
      {"upper case wins",
       "wss://r.example",
       {{"HTTPS_PROXY", "up:1"}, {"https_proxy", "low:2"}},
       "up:1"},
      {"nothing set", "wss://relay.example.com", {}, ""},
      {"localhost never", "wss://localhost:9/x", {{"HTTPS_PROXY", "p:1"}}, ""},
      {"loopback never", "ws://127.0.0.5:9/x", {{"HTTP_PROXY", "p:1"}}, ""},
      {"ipv6 loopback never", "ws://[::1]:9/x", {{"HTTP_PROXY", "p:1"}}, ""},
      {"no_proxy star", "wss://r.example", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, ""},
      {"no_proxy domain matches subdomain",
       "wss://a.r.example",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "x.org, r.example"}},
       ""},
      {"no_proxy domain matches itself",
       "wss://r.example",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "r.example"}},
       ""},
      {"no_proxy leading dot not itself",
       "wss://r.example",
       {{"HTTPS_PROXY", "p:1"}, {"no_proxy", ".r.example"}},
       "p:1"},
      {"no_proxy suffix is not a domain",
       "wss://xr.example",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "r.example"}},
       "p:1"},
      {"no_proxy port must match",
       "wss://r.example:443",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "r.example:8443"}},
       "p:1"},
      {"no_proxy port matches default",
       "wss://r.example",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "r.example:443"}},
       ""},
      {"no_proxy cidr",
       "ws://10.1.2.3:80",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       ""},
      {"no_proxy cidr outside",
       "ws://11.1.2.3",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "p:1"},
      {"no_proxy ip", "ws://10.1.2.3", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3"}}, ""},
      {"socks is not supported", "wss://r.example", {{"HTTPS_PROXY", "socks5://p:1"}}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = ParseUrl(c.target);
    ASSERT_TRUE(target);
    Environment env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto proxy = ProxyFor(*target, env);
    if (c.want == "error") {
      EXPECT_FALSE(proxy);
      continue;
    }
    ASSERT_TRUE(proxy) << proxy.error().Message();
    EXPECT_EQ(proxy->has_value() ? (*proxy)->host : "", c.want);
  }
}

TEST(ProxyTest, ErrorTextHidesCredentials) {
  auto target = ParseUrl("wss://r.example");
  Environment env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return "socks5://user:secret@p:1";
    return std::nullopt;
  };
  auto proxy = ProxyFor(*target, env);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().Message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace common::websocket
