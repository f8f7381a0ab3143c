// The calibration record over arbitrary EEPROM user areas: the decoder, the CRC check, the check
// of its factors, and the NCO word and gain correction made from a record the driver takes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/drivers/pirelZimi/pirel_zimi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device::drivers::pirelZimi;
  const std::span<const uint8_t> area(data, size);
  auto c = calibrations::Decode(area);
  if (!c || !calibrations::Valid(area) || !c->Usable()) return 0;
  if (!std::isfinite(c->AdminPreampCoeff + c->UserPreampCoeff)) std::abort();
  for (double hz : {0.0, 1900000.0, 60000000.0, -1.0}) {
    (void)NcoWord(hz, c->AdminFreqCoeff, c->UserFreqCoeff);
  }
  return 0;
}
