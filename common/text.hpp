#pragma once
// Helpers for texts that come from outside the program.
// Thread-safe: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// A text made fit for one log line: control characters escaped (\n, \r, \t, \xHH) and, past
// maxBytes, cut on a character boundary with the count of bytes left out.
std::string LineSafe(std::string_view message, size_t maxBytes);

}  // namespace common
