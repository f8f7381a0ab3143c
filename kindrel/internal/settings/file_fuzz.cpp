// settings.json on arbitrary bytes: whatever decodes (fully or field by field) writes back as
// JSON unless a coordinate is not finite, and the written text reads back to the same record.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/models/settings_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kindrel::models::SettingsFile file;
  (void)common::json::DecodeInto(std::string_view(reinterpret_cast<const char*>(data), size), file);
  auto text = common::json::Encode(file);
  if (!text) {
    if (std::isfinite(file.location.Latitude) && std::isfinite(file.location.Longitude)) {
      std::abort();
    }
    return 0;
  }
  auto back = common::json::Decode<kindrel::models::SettingsFile>(*text);
  if (!back || !(*back == file)) std::abort();
  return 0;
}
