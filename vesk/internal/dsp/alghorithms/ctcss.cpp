#include "vesk/internal/dsp/alghorithms/ctcss.hpp"

#include <cmath>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::alghorithms {
namespace {

double truncateTo1e5(double m) { return std::floor(m * 100000) * 1e-5; }

}  // namespace

void DetectorCTCSS::Design(int toneIndex, double sampleRateHz, double level) {
  // A negative index counts as too large.
  if (static_cast<unsigned>(toneIndex) > 41u) {
    logs::Errorf("error design detector ctcss, tone index: %v\n", toneIndex);
    return;
  }
  level_ = level;
  sampleRate_ = sampleRateHz;
  const size_t i = static_cast<size_t>(toneIndex);
  frequency_ = CTCSS[i];
  blockSize_ = static_cast<int64_t>(0.1 * sampleRateHz);
  const float lower = i == 0 ? 0.98f * CTCSS[0] : CTCSS[i - 1];
  const float upper = i == 41 ? 1.02f * CTCSS[41] : CTCSS[i + 1];
  l_.Design(blockSize_, sampleRateHz, lower);
  c_.Design(blockSize_, sampleRateHz, frequency_);
  r_.Design(blockSize_, sampleRateHz, upper);
  alpha_ = std::exp(-1000 / (20 * sampleRateHz));
}

void DetectorCTCSS::Process(std::span<std::complex<double>> block) {
  for (auto& s : block) {
    const double x = s.real();
    l_.Step(x);
    r_.Step(x);
    c_.Step(x);
    if (c_.Processed() >= blockSize_) {
      const double l = truncateTo1e5(l_.Magnitude());
      const double c = truncateTo1e5(c_.Magnitude());
      const double r = truncateTo1e5(r_.Magnitude());
      const bool mute = c < level_ || l > c || r > c;
      if (mute != mute_) {
        mute_ = mute;
        targetVolume_ = mute ? 1e-7 : 1;
      }
    }
    currentVolume_ = alpha_ * currentVolume_ + (1 - alpha_) * targetVolume_;
    s *= currentVolume_;
  }
}

void DetectorCTCSS::Reset() {
  mute_ = true;
  targetVolume_ = 1e-7;
  currentVolume_ = 0;
}

}  // namespace vesk::dsp::alghorithms
