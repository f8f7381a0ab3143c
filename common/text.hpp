#pragma once
// Helpers for texts that come from outside the program. Case and space are ASCII only: protocol
// words, header names and file keys must not change meaning with the process's locale.
// Thread-safe: pure functions.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The characters isspace takes in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// True when a and b are the same text but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
// text without the leading and trailing characters that are in cut.
std::string_view Trim(std::string_view text, std::string_view cut = kAsciiSpace);

// Appends c escaped when it is an ASCII control character or DEL: \n, \r and \t by name, any
// other as \xHH (lower-case hex). False, and nothing appended, for any other byte.
bool AppendControlEscape(std::string& out, unsigned char c);
// Appends byte c as \xHH.
void AppendHexEscape(std::string& out, unsigned char c);

// A text made fit for one log line: control characters escaped (\n, \r, \t, \xHH) and, past
// maxBytes, cut on a character boundary with the count of bytes left out.
std::string LineSafe(std::string_view message, size_t maxBytes);

// The lines that contain needle, each from the offset start gives it (npos: the whole line): the
// messages of a captured log, past the prefix its logger writes.
std::vector<std::string> LinesWith(std::span<const std::string> lines, std::string_view needle,
                                   const std::function<size_t(std::string_view line)>& start);

}  // namespace common
