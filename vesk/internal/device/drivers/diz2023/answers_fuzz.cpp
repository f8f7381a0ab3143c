// What the DIZ2023 makes of its calibration answer: whatever the payload holds, the coefficients
// are finite and within the corrections a page may give.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/drivers/diz2023/diz2023.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device;
  const auto c = drivers::diz2023::preampCoeffsDiz2023(std::span<const uint8_t>(data, size));
  for (const auto* table : {&c.HF, &c.VHF, &c.VHFLNA}) {
    for (double v : *table) {
      if (!std::isfinite(v) || std::fabs(v) > 2 * commands::fields::kMaxCorrectionDb) std::abort();
    }
  }
  return 0;
}
