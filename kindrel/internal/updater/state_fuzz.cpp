// state.json as the boot check reads it after a crash or a hand edit: whatever decodes writes
// back to a text that decodes to the same record, and nothing crashes or hangs.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/updater/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kindrel::updater::decodeRecord(text);
  if (!r) return 0;
  auto written = kindrel::updater::encodeRecord(*r);
  if (!written) std::abort();
  auto back = kindrel::updater::decodeRecord(*written);
  if (!back || !(*back == *r)) std::abort();
  return 0;
}
