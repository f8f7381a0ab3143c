#pragma once
// RFC 3339 times as the service writes and reads them ("2026-12-15T18:19:21Z",
// "2026-12-15T21:19:21.5+03:00"). Writing gives whole seconds, or the fraction with its trailing
// zeros cut, and "Z" or the zone offset. Reading is strict: four-digit year, two-digit fields,
// an upper-case "T", one to nine fraction digits, "Z" or a ±hh:mm offset; a date that does not
// exist, an hour above 23, a minute or second above 59 and anything after the zone are refused.
// Thread-safe: pure functions.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kindrel::utils {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Time {
  SysTime instant;                 // the instant itself
  std::chrono::minutes offset{0};  // the zone it was written in

  friend bool operator==(const Time&, const Time&) = default;
};

// Whole seconds in UTC, the form of log lines: "2026-12-15T18:19:21Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// t in the zone of offset, with its fraction of a second.
std::string FormatRFC3339Nano(SysTime t, std::chrono::minutes offset = std::chrono::minutes(0));

common::Result<Time> ParseRFC3339(std::string_view text);

}  // namespace kindrel::utils
