// What the PirelDDC30 makes of its calibration answer: a page it takes gives finite coefficients
// within the corrections a page may give.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/drivers/pirelDDC30/pirel_ddc30.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device;
  const auto c = drivers::pirelDDC30::preampCoeffsDDC30(std::span<const uint8_t>(data, size));
  if (!c) return 0;
  for (double v : {c->AttMinus20, c->Att0}) {
    if (!std::isfinite(v) || std::fabs(v) > commands::fields::kMaxCorrectionDb) std::abort();
  }
  return 0;
}
