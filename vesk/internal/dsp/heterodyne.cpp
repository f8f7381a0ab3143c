#include "vesk/internal/dsp/heterodyne.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp {

namespace {
// Samples between re-synchronisations of the rotating oscillator to cos/sin of the phase. Each
// rotation adds about one rounding error (1e-16), so a run of 64 stays far inside 1e-12.
constexpr size_t kResync = 64;
constexpr double kTwoPi = 2 * std::numbers::pi;
}  // namespace

Heterodyne::Heterodyne(double sampleRateHz) : sampleRate_(sampleRateHz) {}

void Heterodyne::updateStep() {
  phaseStep_ = kTwoPi * freq_ / sampleRate_;
  rotation_ = {std::cos(phaseStep_), std::sin(phaseStep_)};
}

void Heterodyne::SetSampleRate(double rateHz) {
  if (!std::isfinite(rateHz)) {
    logs::Errorf("Heterodyne:SetSampleRate:sample rate %v is not finite, keeping %v", rateHz, sampleRate_);
    return;
  }
  if (!(rateHz > 0) || utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  freq_ = utils::Clamp(freq_, -rateHz / 2, rateHz / 2);
  updateStep();
}

void Heterodyne::SetFrequency(double shiftHz) {
  if (!std::isfinite(shiftHz)) {
    logs::Errorf("Heterodyne:SetFrequency:frequency %v is not finite, keeping %v", shiftHz, -freq_);
    return;
  }
  const double f = utils::Clamp(-shiftHz, -sampleRate_ / 2, sampleRate_ / 2);
  if (utils::FuzzyCompare(f, freq_)) return;
  freq_ = f;
  updateStep();
}

void Heterodyne::Process(std::span<std::complex<double>> block) {
  double phase = phase_;
  const double step = phaseStep_;
  const double rotRe = rotation_.real(), rotIm = rotation_.imag();
  std::complex<double>* x = block.data();
  const size_t n = block.size();
  for (size_t k = 0; k < n;) {
    double oscRe = std::cos(phase), oscIm = std::sin(phase);
    // drift = the running phase minus the phase the rotation follows: the rounding errors of
    // the per-sample additions, recovered exactly (two-sum) and applied to first order.
    double drift = 0;
    const size_t end = std::min(n, k + kResync);
    for (; k < end; ++k) {
      const double cRe = oscRe - drift * oscIm, cIm = oscIm + drift * oscRe;
      const double re = x[k].real(), im = x[k].imag();
      x[k] = {re * cRe - im * cIm, re * cIm + im * cRe};
      const double nextRe = oscRe * rotRe - oscIm * rotIm;
      oscIm = oscRe * rotIm + oscIm * rotRe;
      oscRe = nextRe;
      const double sum = phase + step;
      const double back = sum - phase;
      drift -= (phase - (sum - back)) + (step - back);
      phase = sum;
    }
  }
  phase_ = std::fmod(phase, kTwoPi);
}

}  // namespace vesk::dsp
