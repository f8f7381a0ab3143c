/*
 * Turns bytes into Base64 text and back through one alphabet string, from which the reverse table
 * is computed at compile time, so the two directions always agree. The encoder packs three bytes
 * into a 24-bit number and cuts it into four 6-bit symbols; the decoder rebuilds that number group
 * by group. Decoding stops at the first fault and returns an error instead of the bytes so far;
 * its offset counts the line breaks too.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

#include "common/format.hpp"

namespace common {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index within 0 to 255 where char is signed.
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

Error Illegal(size_t offset) {
  return WrapWith(Sprintf("illegal base64 data at input byte %d", offset), ErrIllegalBase64);
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups, the exact padded length: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes stay zero: "f" (0x66) gives symbols 25 and 32, "Zg", then two '='.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t pos = 0;
  // The next byte that is not a line break, or text.size() at the end.
  auto next = [&]() -> size_t {
    while (pos < text.size() && IsLineBreak(text[pos])) ++pos;
    return pos;
  };
  while (next() < text.size()) {
    uint32_t group = 0;
    int have = 0;  // symbols of this group read so far
    int pad = 0;   // '=' read in this group
    for (int j = 0; j < 4; ++j) {
      size_t at = next();
      if (at == text.size()) {
        // A group cut short: the padding is required.
        return Fail(Illegal(at == 0 ? 0 : at - 1));
      }
      char c = text[at];
      ++pos;
      if (c == '=') {
        // Padding may only fill the last one or two places of a group.
        if (j < 2) return Fail(Illegal(at));
        if (j == 2) {
          // A '=' in third place needs a second one, perhaps after line breaks. If the text ends,
          // the error names the first '=', else the byte found instead.
          size_t second = next();
          if (second == text.size() || text[second] != '=') {
            return Fail(Illegal(second == text.size() ? at : second));
          }
          ++pos;
          pad = 2;
        } else {
          pad = 1;
        }
        break;
      }
      if (pad > 0) return Fail(Illegal(at));
      int8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v == kInvalid) return Fail(Illegal(at));
      group = group << 6 | static_cast<uint32_t>(v);
      ++have;
    }
    if (pad > 0) {
      // Nothing but line breaks may follow the padding.
      if (size_t after = next(); after < text.size()) return Fail(Illegal(after));
      // Moves the symbols to where a full group has them: "Zg" is 0x660, shifted by 12 is
      // 0x660000, whose top byte is 'f'.
      group <<= 6 * (4 - have);
      out += static_cast<char>(group >> 16 & 0xFF);
      if (have == 3) out += static_cast<char>(group >> 8 & 0xFF);
      break;
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    out += static_cast<char>(group >> 8 & 0xFF);
    out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace common
