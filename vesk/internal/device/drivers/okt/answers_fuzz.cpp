// What the Okt makes of its calibration answer: whatever the payload holds, the coefficients are
// finite and within the corrections a record may give.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/drivers/okt/okt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device;
  const auto c = drivers::okt::preampCoeffsOkt(std::span<const uint8_t>(data, size));
  for (double v : c.Coeffs) {
    if (!std::isfinite(v) || std::fabs(v) > 20 + commands::fields::kMaxCorrectionDb) std::abort();
  }
  return 0;
}
