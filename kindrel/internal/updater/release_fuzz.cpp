// The release record on arbitrary bytes: whatever decodes writes back and reads back the same,
// the plausibility test and the version and file-name rules never fail on it, and a cleaned
// version is a leading run of digits and dots of the text with no dot at either end.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/updater/check.hpp"
#include "kindrel/internal/updater/release.hpp"

using kindrel::updater::Release;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string clean = kindrel::updater::CleanVersion(text);
  if (clean.size() > text.size() || clean.find_first_not_of("0123456789.") != std::string::npos ||
      (!clean.empty() && (clean.front() == '.' || clean.back() == '.')) ||
      text.find(clean) == std::string_view::npos ||
      kindrel::updater::CleanVersion(clean) != clean) {
    std::abort();
  }
  auto release = common::json::Decode<Release>(text);
  if (!release) return 0;
  (void)kindrel::updater::verifiable(*release);
  (void)kindrel::updater::archiveKind(release->fileName);
  auto written = common::json::Encode(*release);
  if (!written) std::abort();
  auto back = common::json::Decode<Release>(*written);
  if (!back || !(*back == *release)) std::abort();
  return 0;
}
