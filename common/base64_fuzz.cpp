// Base64 on arbitrary bytes: encoding then decoding gives them back, and whatever the decoder
// accepts encodes to a text that decodes to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.hpp"
#include "common/fuzz/entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto back = common::Base64Decode(common::Base64Encode(bytes));
  if (!back || *back != bytes) std::abort();
  if (auto decoded = common::Base64Decode(bytes)) {
    auto again = common::Base64Decode(common::Base64Encode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  return 0;
}
