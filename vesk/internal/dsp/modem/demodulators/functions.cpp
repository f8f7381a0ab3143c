/*
 * Gives the block power that the squelch decisions rest on. A skipped sample still counts in the
 * divisor: {1, NaN} gives 0.5, and an empty block 0.
 */
#include <cmath>

#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"

namespace vesk::dsp::modem::demodulators {

double rmsPower(std::span<const std::complex<double>> block) {
  double sum = 0;
  for (const auto& s : block) {
    if (std::isfinite(s.real()) && std::isfinite(s.imag())) {
      sum += s.real() * s.real() + s.imag() * s.imag();
    }
  }
  const double p = sum / static_cast<double>(std::max<size_t>(1, block.size()));
  return std::isfinite(p) ? p : 0;
}

}  // namespace vesk::dsp::modem::demodulators
