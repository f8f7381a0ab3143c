// The credentials file's content on arbitrary bytes: it decodes or fails with the one error of
// a bad file, and what decodes encodes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config =
      kindrel::config::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config && !common::json::Encode(*config)) std::abort();
  if (!config && !common::Is(config.error(), kindrel::config::ErrIncorrectFile)) std::abort();
  return 0;
}
