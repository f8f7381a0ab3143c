/*
 * Reads captured log lines back as text for tests. placeOf finds where the source place lies in a
 * line; Messages uses it to strip the prefix, and AtSiteOf to group lines by the place that logged
 * them. Unlimited switches the limits of the process logger off and on again.
 */
#include "vesk/pkg/logs/capture.hpp"

#include "common/text.hpp"

namespace vesk::logs {

Capture::Capture(Level level, common::Clock& clock)
    : CapturedLog(Std().Log(), static_cast<int32_t>(level), true, clock) {}

namespace {

// "date time [LEVEL] file:line: message": the place runs from "] " to the first ": " after it.
std::pair<size_t, size_t> placeOf(std::string_view line) {
  // For "[ERROR] a.cpp:12: text" the bracket is at 6, so the place runs from 8 to 16. The colon
  // before 12 has no blank after it and does not match.
  const size_t bracket = line.find("] ");
  if (bracket == std::string::npos) return {std::string::npos, std::string::npos};
  return {bracket + 2, line.find(": ", bracket)};
}

}  // namespace

std::vector<std::string> Capture::Messages(std::string_view needle) const {
  return common::LinesWith(Lines(), needle, [](std::string_view line) {
    const size_t colon = placeOf(line).second;
    return colon == std::string::npos ? colon : colon + 2;
  });
}

Capture::SiteLines Capture::AtSiteOf(std::string_view needle) const {
  constexpr std::string_view kLeftOut = " more lines like this left out";
  const std::vector<std::string> lines = Lines();
  std::string place;
  for (const std::string& line : lines) {
    const auto [from, to] = placeOf(line);
    if (to != std::string::npos && line.find(needle, to) != std::string::npos) {
      // Keeps the closing ": " in place, so a.cpp:1 cannot match a line from a.cpp:12.
      place = line.substr(from, to - from + 2);
      break;
    }
  }
  SiteLines site;
  if (place.empty()) return site;
  for (const std::string& line : lines) {
    const size_t at = line.find(place);
    // Skips lines that merely quote the place in their message.
    if (at == std::string::npos || at != placeOf(line).first) continue;
    const std::string_view message = std::string_view(line).substr(at + place.size());
    // Only digits may precede the suffix: "12 more lines like this left out" adds 12 to leftOut
    // and is not counted as written.
    if (message.ends_with(kLeftOut) &&
        message.find_first_not_of("0123456789") == message.size() - kLeftOut.size()) {
      site.leftOut += std::stoul(std::string(message));
    } else {
      ++site.written;
    }
  }
  return site;
}

Unlimited::Unlimited() { Std().Log().SetUnlimited(true); }
// Sets the flag to false without remembering its earlier state, so the end of one of two
// overlapping objects would restore the limits for both.
Unlimited::~Unlimited() { Std().Log().SetUnlimited(false); }

}  // namespace vesk::logs
