/*
 * Checks the handshake signature in two ways: against fixed digests for a known time and nonce,
 * and by rebuilding the signature from the headers that AuthHeaders returns with a random nonce.
 * Both tests use the same client info.
 */
#include "kindrel/internal/client/cloud/signature.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kindrel::client::cloud {
namespace {

const ClientInfo kInfo{"1.2.3", "abc", "id-1", "k3y-secret"};
// Fixed, because a random nonce would give a different signature on each run.
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";

TEST(Signature, MatchesIndependentlyComputedFixtures) {
  // Signatures from `openssl dgst -sha256 -hmac k3y-secret` and python's hmac over the lines.
  struct Case {
    const char* url;
    const char* path;
    const char* signature;
  };
  // The first URL has no path and signs "/"; the second drops scheme, host and port but keeps the
  // query.
  const Case cases[] = {
      {"wss://cloud.example", "/",
       "313a6af297cfe22a0bee1d0ce536be17340269d8c14a0ca3ac7d965b5f9a73a3"},
      {"wss://cloud.example:8443/ws/kindrel?region=eu&v=2", "/ws/kindrel?region=eu&v=2",
       "48b75b0c40144a6b7b8e4d8adb9693ea00a032bbf71f6ddc1d4458b533a2d31c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RequestPath(c.url), c.path);
    std::string text = SignatureString(RequestPath(c.url), kInfo, "1700000000", kNonce);
    // Comparing the text before its HMAC shows whether a failure lies in the layout or in the
    // hashing.
    EXPECT_EQ(text,
              std::string("GET\n") + c.path +
                  "\nid-1\nkindrel\n1.2.3\nabc\n1700000000\n00112233445566778899aabbccddeeff");
    EXPECT_EQ(Sign(kInfo.ApiKey, text), c.signature);
  }
  // Text that does not parse as a URL comes back unchanged.
  EXPECT_EQ(RequestPath("not a url\x01"), "not a url\x01");
}

TEST(Signature, HeadersCarryAFreshNonceAndTheirOwnSignature) {
  auto first = AuthHeaders("wss://cloud.example/ws?x=1", kInfo, 1700000000);
  // Same URL, info and time as the first call, so only the nonce can make the two differ.
  auto second = AuthHeaders("wss://cloud.example/ws?x=1", kInfo, 1700000000);
  ASSERT_TRUE(first && second);
  std::map<std::string, std::string> h(first->begin(), first->end());
  // The order is taken from the header list itself, since the map sorts by name.
  std::vector<std::string> names;
  for (const auto& [name, value] : *first) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"X-Client-Type", "X-Client-Version", "X-Client-Build",
                                      "X-Kindrel-Id", "X-Timestamp", "X-Nonce", "X-Signature"}));
  EXPECT_EQ(h["X-Client-Type"], "kindrel");
  EXPECT_EQ(h["X-Timestamp"], "1700000000");
  EXPECT_EQ(h["X-Nonce"].size(), 32u);
  EXPECT_EQ(h["X-Nonce"].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(h["X-Nonce"],
            (std::map<std::string, std::string>(second->begin(), second->end())["X-Nonce"]));
  std::string sig = h["X-Signature"];
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Signing again with the nonce that was sent proves that the header carries the nonce that was
  // signed.
  EXPECT_EQ(sig, Sign(kInfo.ApiKey, SignatureString("/ws?x=1", kInfo, "1700000000", h["X-Nonce"])));
}

}  // namespace
}  // namespace kindrel::client::cloud
