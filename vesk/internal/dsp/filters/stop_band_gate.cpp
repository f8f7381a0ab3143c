/*
 * Compares each output block's peak with the strongest input peak in a ring, and zeroes the block
 * when it is not above that peak times leak_. Input must precede Process for the same block, so
 * that the comparison includes the current input.
 */
#include "vesk/internal/dsp/filters/stop_band_gate.hpp"

#include <algorithm>
#include <cmath>

#include "vesk/internal/utils/math.hpp"

namespace vesk::dsp::filters {
namespace {

double peakOf(std::span<const std::complex<double>> block) {
  double peak = 0;
  for (const auto& x : block) peak = std::max({peak, std::abs(x.real()), std::abs(x.imag())});
  return peak;
}

}  // namespace

// At least one slot, so that Input has a place to write and max_element an element to return.
StopBandGate::StopBandGate(double stopBandDb, size_t spanBlocks)
    : leak_(utils::FromDB(-stopBandDb)), peaks_(std::max<size_t>(spanBlocks, 1)) {}

void StopBandGate::Input(std::span<const std::complex<double>> block) {
  peaks_[next_] = peakOf(block);
  next_ = next_ + 1 == peaks_.size() ? 0 : next_ + 1;
}

void StopBandGate::Process(std::span<std::complex<double>> block) {
  const double strongest = *std::max_element(peaks_.begin(), peaks_.end());
  if (peakOf(block) <= strongest * leak_) std::fill(block.begin(), block.end(), 0.0);
}

void StopBandGate::Reset() {
  std::fill(peaks_.begin(), peaks_.end(), 0.0);
  next_ = 0;
}

}  // namespace vesk::dsp::filters
