#pragma once
// Standard Base64 (RFC 4648 alphabet with '+' and '/'), as the start-arguments file uses it:
// the encoder always pads and never breaks lines; the decoder requires the '=' padding, skips
// every CR and LF byte wherever it stands (a file wrapped at 76 columns or ending in CRLF
// reads), and refuses anything else outside the alphabet. Bits below the last whole byte of a
// padded group are ignored, as standard decoders do.
// Thread-safe: pure functions.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

// Every decoding failure wraps this; its message names the input offset, as in
// "illegal base64 data at input byte 12".
inline const Error ErrIllegalBase64{"illegal base64 data"};

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace common
