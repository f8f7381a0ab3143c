#include "common/text.hpp"

#include "common/format.hpp"

namespace common {

std::string LineSafe(std::string_view message, size_t maxBytes) {
  size_t keep = message.size();
  if (keep > maxBytes) {
    keep = maxBytes;
    // Back off continuation bytes so a multi-byte character is never split.
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 32);
  for (unsigned char c : message.substr(0, keep)) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (keep < message.size()) out += Sprintf("... (%d bytes cut)", message.size() - keep);
  return out;
}

}  // namespace common
