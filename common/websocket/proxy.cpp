#include "common/websocket/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text.hpp"

namespace common::websocket {
namespace {

std::optional<std::string> lookup(const Environment& env, std::string_view upper,
                                  std::string_view lowerName) {
  if (auto v = env(upper); v && !v->empty()) return v;
  if (auto v = env(lowerName); v && !v->empty()) return v;
  return std::nullopt;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nullopt.
std::optional<std::array<uint8_t, 16>> parseIp(const std::string& s) {
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isV4(const std::array<uint8_t, 16>& ip) {
  static constexpr std::array<uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix.begin(), prefix.end(), ip.begin());
}

bool isLoopback(const std::array<uint8_t, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool inCidr(const std::array<uint8_t, 16>& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net) return false;
  std::string bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || !std::all_of(bitsText.begin(), bitsText.end(), ::isdigit)) return false;
  int bits = std::atoi(bitsText.c_str());
  if (isV4(*net)) {
    if (bits > 32 || !isV4(ip)) return false;
    bits += 96;
  } else if (bits > 128) {
    return false;
  }
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip[byte] >> bit) & 1) != (((*net)[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; a bare IPv6 address has no port.
std::pair<std::string, std::string> splitHostPort(const std::string& s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return {s, ""};
    std::string port = close + 1 < s.size() && s[close + 1] == ':' ? s.substr(close + 2) : "";
    return {s.substr(1, close - 1), port};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return {s, ""};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

// Whether host:port (lower case, default port filled in) goes through the proxy.
bool useProxy(const std::string& host, const std::string& port, const std::string& noProxy) {
  if (host == "localhost") return false;
  auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) return false;
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = AsciiLower(Trim(std::string_view(noProxy).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) {
      if (ip && inCidr(*ip, entry)) return false;
      continue;
    }
    auto [phost, pport] = splitHostPort(entry);
    if (auto pip = parseIp(phost)) {
      if (ip && *ip == *pip && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool matchHost = false;
    if (phost.front() != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    bool hostMatches = (host.size() >= phost.size() &&
                        host.compare(host.size() - phost.size(), phost.size(), phost) == 0) ||
                       (matchHost && host == phost.substr(1));
    if (hostMatches && (pport.empty() || pport == port)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::optional<Url>> ProxyFor(const Url& target, const Environment& env) {
  std::optional<std::string> setting;
  if (target.scheme == "wss" || target.scheme == "https") {
    setting = lookup(env, "HTTPS_PROXY", "https_proxy");
  } else {
    setting = lookup(env, "HTTP_PROXY", "http_proxy");
  }
  if (!setting) return std::nullopt;
  std::string noProxy = lookup(env, "NO_PROXY", "no_proxy").value_or("");
  if (!useProxy(AsciiLower(target.Hostname()), target.PortOrDefault(), noProxy))
    return std::nullopt;

  Result<Url> proxy = ParseUrl(*setting);
  if (!proxy || proxy->scheme.empty() || proxy->host.empty())
    proxy = ParseUrl("http://" + *setting);
  if (!proxy || proxy->host.empty()) return Fail("invalid proxy address");
  if (proxy->scheme != "http") {
    return Fail("unsupported proxy scheme " + proxy->scheme);
  }
  return std::optional<Url>(*proxy);
}

}  // namespace common::websocket
