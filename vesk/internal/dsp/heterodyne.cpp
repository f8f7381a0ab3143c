#include "vesk/internal/dsp/heterodyne.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp {

namespace {
constexpr double kTwoPi = 2 * std::numbers::pi;
}  // namespace

Heterodyne::Heterodyne(double sampleRateHz) : sampleRate_(sampleRateHz) {}

void Heterodyne::updateStep() {
  phaseStep_ = kTwoPi * freq_ / sampleRate_;
  rotation_ = {std::cos(phaseStep_), std::sin(phaseStep_)};
}

void Heterodyne::SetSampleRate(double rateHz) {
  if (!std::isfinite(rateHz)) {
    logs::Errorf("Heterodyne:SetSampleRate:sample rate %v is not finite, keeping %v", rateHz,
                 sampleRate_);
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
  ForEach(block, [](std::complex<double>& x, double oscRe, double oscIm) {
    const double re = x.real(), im = x.imag();
    x = {re * oscRe - im * oscIm, re * oscIm + im * oscRe};
  });
}

bool Heterodyne::MirrorOf(const Heterodyne& other) const {
  return sampleRate_ == other.sampleRate_ && freq_ == -other.freq_ &&
         phaseStep_ == -other.phaseStep_ && phase_ == -other.phase_ &&
         rotation_ == std::conj(other.rotation_);
}

}  // namespace vesk::dsp
