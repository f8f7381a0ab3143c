// What the Fw93 family makes of its radio's answers: the calibration page and the coefficients
// taken from it, and the tuner's records as the user is shown them. Whatever the page holds, the
// coefficients are finite and within the corrections a page may give.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/commands/fields/atu.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/drivers/fw93/fw93.hpp"

namespace {

using namespace vesk::device;

void mustBeCorrections(const drivers::fw93::PreampCoeffs& c) {
  for (const auto* table : {&c.HF, &c.VHFLNA}) {
    for (double v : *table) {
      if (!std::isfinite(v) || std::fabs(v) > 2 * commands::fields::kMaxCorrectionDb) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> answer(data, size);
  auto page = drivers::fw93::calibrationPageFw93(answer);
  mustBeCorrections(drivers::fw93::preampCoeffsFw93(
      page.has_value(), page ? *page : commands::fields::CalibrationCoeff{}));
  commands::fields::AtuInfo info;
  if (info.SetBytes(answer)) (void)info.Json();
  commands::fields::AtuParam param;
  if (param.SetBytes(answer)) (void)param.Json();
  commands::fields::Vek1AtuParam vek1;
  if (vek1.SetBytes(answer)) (void)vek1.Json();
  return 0;
}
