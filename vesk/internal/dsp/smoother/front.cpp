/*
 * Fades a complex signal in: Process zeroes samples until a counter reaches the hang length, then
 * scales each by a one-pole volume that nears its target. The setters rederive coefficients at
 * once, even mid-ramp; Reset replays the ramp with the same times.
 */
#include "vesk/internal/dsp/smoother/front.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"

namespace vesk::dsp::smoother {

SmoothFront::SmoothFront(double sampleRateHz)
    : alpha_(std::exp(-1000 / (10 * sampleRateHz))),
      invAlpha_(1 - alpha_),
      sampleRate_(sampleRateHz),
      cntMax_(static_cast<int64_t>(0.05 * sampleRateHz)) {}

void SmoothFront::SetHangTime(double ms) {
  hangTime_ = ms;
  cntMax_ = static_cast<int64_t>(0.001 * ms * sampleRate_);
}

void SmoothFront::SetTau(double ms) {
  tau_ = ms;
  // At 10 ms and 48 kHz this is exp(-1/480): 480 samples cover 1 - 1/e of the rise.
  alpha_ = std::exp(-1000 / (ms * sampleRate_));
  invAlpha_ = 1 - alpha_;
}

void SmoothFront::SetSampleRate(double rateHz) {
  if (utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  alpha_ = std::exp(-1000 / (tau_ * sampleRate_));
  invAlpha_ = 1 - alpha_;
  cntMax_ = static_cast<int64_t>(0.001 * hangTime_ * sampleRate_);
}

void SmoothFront::Reset() {
  cnt_ = 0;
  currentVolume_ = 0;
  inProcess_ = true;
}

void SmoothFront::Process(std::span<std::complex<double>> block) {
  if (!inProcess_) return;
  for (auto& s : block) {
    if (cnt_ < cntMax_) {
      s = 0;
      ++cnt_;
      continue;
    }
    currentVolume_ = alpha_ * currentVolume_ + invAlpha_ * targetVolume_;
    s *= currentVolume_;
  }
  // Tested once per block, so the ramp ends at a block edge.
  if (utils::FuzzyCompare(currentVolume_, 1)) inProcess_ = false;
}

}  // namespace vesk::dsp::smoother
