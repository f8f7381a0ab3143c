/*
 * Shapes blocks of audio with one precomputed falling ramp, read forwards to fade out and
 * backwards to fade in. Both directions advance the same position, so Reset has to come between
 * one fade and the next.
 */
#include "vesk/internal/device/streams/muter.hpp"

#include <algorithm>
#include <cmath>

namespace vesk::device::streams {

Muter::Muter(double sampleRateHz, double tauMs)
    : sampleRate_(sampleRateHz), tau_(std::clamp(tauMs, kMinMuterTauMs, kMaxMuterTauMs)) {
  const auto n = static_cast<size_t>(tau_ * sampleRate_ * 0.001);
  front_.resize(n);
  // A one-entry ramp divides by 1 here, since 0 / 0 would make its entry NaN.
  const double last = n > 1 ? static_cast<double>(n - 1) : 1.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) / last;
    front_[i] = std::exp(-x * x / 0.0578);
  }
}

bool Muter::VolumeDown(std::span<std::complex<double>> block) {
  size_t i = 0;
  for (; i < block.size() && frontCount_ < front_.size(); ++i) block[i] *= front_[frontCount_++];
  if (frontCount_ < front_.size()) return false;
  // Once the ramp is used up i stays 0, so later blocks are silenced whole.
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(i), block.end(), std::complex<double>{});
  return true;
}

void Muter::VolumeUp(std::span<std::complex<double>> block) {
  const size_t n = front_.size();
  for (size_t i = 0; i < block.size() && frontCount_ < n; ++i) {
    block[i] *= front_[n - 1 - frontCount_++];
  }
}

Muter NewMuter(double sampleRateHz, double tauMs) { return Muter(sampleRateHz, tauMs); }

}  // namespace vesk::device::streams
