#include "common/websocket/url.hpp"

#include <cctype>

#include "common/format.hpp"
#include "common/text.hpp"

namespace common::websocket {
namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

Status parseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (!validEscapes(user)) return Fail("invalid userinfo");
    url.userInfo = std::string(user);
    host = authority.substr(at + 1);
  }
  std::string_view portPart;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("invalid host");
      portPart = rest.substr(1);
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) portPart = host.substr(colon + 1);
    std::string_view name = host.substr(0, colon == std::string_view::npos ? host.size() : colon);
    for (char c : name) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
          c == '\\' || c == '^' || c == '`' || c == '[' || c == ']') {
        return Fail("invalid character in host name");
      }
    }
    if (!validEscapes(name)) return Fail("invalid escape in host");
  }
  for (char c : portPart) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return Fail(Sprintf("invalid port %q after host", Sprintf(":%s", portPart)));
    }
  }
  url.host = std::string(host);
  return Ok();
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h.front() == '[') from = h.find(']');
  size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::PortOrDefault() const {
  std::string p = Port();
  if (!p.empty()) return p;
  if (scheme == "ws" || scheme == "http") return "80";
  if (scheme == "wss" || scheme == "https") return "443";
  return "";
}

std::string Url::RequestTarget() const {
  std::string target = path.empty() ? "/" : path;
  if (query) target += "?" + *query;
  return target;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // A path that starts with "//" would read back as an authority: an empty one written
    // before it keeps it a path.
    if (!scheme.empty() || !host.empty() || userInfo || path.starts_with("//")) {
      out += "//";
      if (userInfo) out += *userInfo + "@";
      out += host;
    }
    if (!path.empty() && path.front() != '/' && !host.empty()) out += "/";
    out += path;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("invalid control character in URL");
    }
  }
  Url url;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The scheme: letters first, then letters, digits, + - . up to the first ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      url.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!url.scheme.empty() && !rest.starts_with("/")) {
    url.opaque = std::string(rest);
    return url;
  }
  if (url.scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (auto st = parseAuthority(authority, url); !st) return Fail(st.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!validEscapes(rest)) return Fail("invalid URL escape in path");
  url.path = std::string(rest);
  return url;
}

std::string RedactUrl(std::string_view text) {
  Result<Url> url = ParseUrl(text);
  if (!url) return "<invalid url>";
  url->userInfo.reset();
  url->query.reset();
  url->fragment.reset();
  return url->String();
}

}  // namespace common::websocket
