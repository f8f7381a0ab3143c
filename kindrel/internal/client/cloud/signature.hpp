#pragma once
// The signed handshake of the cloud link. Each attempt carries a fresh nonce and the current
// time, and an HMAC-SHA256 keyed with the installation's API key over eight lines
// (GET, path, kindrel id, client type, version, build, timestamp, nonce) joined by line feeds,
// so the cloud can tell the installation, a replay, a clock that is off and an outdated
// version apart. The key and the signature never reach a log line.
// Thread-safe: pure functions (the nonce reads the system's random generator).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kindrel::client::cloud {

inline constexpr std::string_view kClientType = "kindrel";

struct ClientInfo {
  std::string Version;
  std::string Build;
  std::string KindrelId;
  std::string ApiKey;  // the signature key only
};

using Header = std::vector<std::pair<std::string, std::string>>;

// The request URI that is signed: the escaped path ("/" when empty) and "?query" when there is
// one; the text itself when it does not parse as a URL.
std::string RequestPath(std::string_view url);
// The eight lines, no line feed at the end.
std::string SignatureString(std::string_view path, const ClientInfo& info,
                            std::string_view timestamp, std::string_view nonce);
// HMAC-SHA256 of text keyed with key, as 64 lower-case hexadecimal digits.
std::string Sign(std::string_view key, std::string_view text);
// 16 random bytes as 32 lower-case hexadecimal digits.
common::Result<std::string> NewNonce();

// The seven X- headers of one attempt, names in HTTP's canonical form, at unixSeconds.
common::Result<Header> AuthHeaders(std::string_view url, const ClientInfo& info,
                                   int64_t unixSeconds);

}  // namespace kindrel::client::cloud
