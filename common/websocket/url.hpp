#pragma once
// URL parsing and printing for the websocket clients and for log lines. The reading is the
// generic form scheme://user@host:port/path?query#fragment with the usual strictness: control
// characters, bad percent escapes and a port that is not a number are refused. The text of every
// part is kept as written, so printing a parsed URL gives back what was read.
// Thread-safe: pure functions and plain values.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::websocket {

struct Url {
  std::string scheme;                   // lower case, without ':'
  std::string opaque;                   // the text after "scheme:" when no "//" follows
  std::optional<std::string> userInfo;  // as written, without '@'
  std::string host;                     // host[:port] as written; IPv6 in brackets
  std::string path;                     // as written, "" or starting with '/'
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, empty when none is written.
  std::string Port() const;
  // The port written, or the scheme's default (80 for ws/http, 443 for wss/https), or "".
  std::string PortOrDefault() const;
  // path?query, "/" for an empty path: the target of an HTTP request.
  std::string RequestTarget() const;
  // The URL printed back; it parses to an equal Url.
  std::string String() const;

  bool operator==(const Url&) const = default;
};

Result<Url> ParseUrl(std::string_view text);

// The URL without its user information, query and fragment, for log lines: the user part and
// the query may carry credentials. It never parses back with any of them. "<invalid url>" when
// the text does not parse.
std::string RedactUrl(std::string_view text);

}  // namespace common::websocket
