/*
 * Works byte by byte on texts, with ASCII rules of its own in place of the locale's. Comparing and
 * converting case share two small folding functions, while the log side builds upward: LineSafe
 * asks AppendControlEscape about each byte, and that falls back on AppendHexEscape. No state is
 * kept between calls.
 */
#include "common/text.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace common {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Texts of different length come out unequal, so a prefix such as "inf" never matches "info".
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), asciiLower);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), asciiUpper);
  return out;
}

std::string_view Trim(std::string_view text, std::string_view cut) {
  const size_t first = text.find_first_not_of(cut);
  if (first == std::string_view::npos) return {};
  // first exists, so the search from the end finds a character too and the length is at least 1.
  // The result is a view into text and must not outlive its bytes.
  return text.substr(first, text.find_last_not_of(cut) - first + 1);
}

void AppendHexEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool AppendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      // c is unsigned, so UTF-8 bytes from 0x80 up count as printable here and stay unescaped.
      if (c >= 0x20 && c != 0x7F) return false;
      AppendHexEscape(out, c);
      return true;
  }
}

std::string LineSafe(std::string_view message, size_t maxBytes) {
  size_t keep = message.size();
  if (keep > maxBytes) {
    // maxBytes counts input bytes: escapes, at up to four characters a byte, and the closing note
    // can make the result longer.
    keep = maxBytes;
    // Back off continuation bytes so a multi-byte character is never split.
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 32);
  for (unsigned char c : message.substr(0, keep)) {
    if (!AppendControlEscape(out, c)) out += static_cast<char>(c);
  }
  if (keep < message.size()) out += Sprintf("... (%d bytes cut)", message.size() - keep);
  return out;
}

std::vector<std::string> LinesWith(std::span<const std::string> lines, std::string_view needle,
                                   const std::function<size_t(std::string_view line)>& start) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.find(needle) == std::string::npos) continue;
    const size_t at = start(line);
    // An offset equal to the line's length gives an empty string; a larger one makes substr throw.
    out.push_back(at == std::string::npos ? line : line.substr(at));
  }
  return out;
}

}  // namespace common
