#pragma once
// The proxy a websocket dial goes through, taken from the environment as the standard clients
// take it: HTTPS_PROXY (or https_proxy) for wss, HTTP_PROXY (or http_proxy) for ws, the upper-case
// name first; NO_PROXY (or no_proxy) lists hosts, domains (".example.com" or "example.com", both
// matching subdomains), IP addresses and CIDR ranges, each optionally with ":port", or "*" for
// all. localhost and loopback addresses never use a proxy. A proxy without a scheme is http.
// Thread-safe: pure functions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/websocket/url.hpp"

namespace common::websocket {

// Looks one environment variable up; nullopt when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnvironment(std::string_view name);

// The proxy for target (a ws or wss URL), or nullopt for a direct connection. An error when the
// proxy setting does not parse or names a scheme other than http; its text never shows the
// proxy's credentials.
Result<std::optional<Url>> ProxyFor(const Url& target, const Environment& env);

}  // namespace common::websocket
