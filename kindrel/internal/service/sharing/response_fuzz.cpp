// The sharing answer on arbitrary bytes: it decodes or fails cleanly, and what decodes encodes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/service/sharing/checker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answer = kindrel::service::sharing::DecodeSharingResponse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (answer && !common::json::Encode(*answer)) std::abort();
  return 0;
}
