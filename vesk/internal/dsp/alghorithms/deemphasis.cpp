/*
 * Smooths complex samples with a one-pole low-pass whose last output is carried from block to
 * block.
 */
#include "vesk/internal/dsp/alghorithms/deemphasis.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"

namespace vesk::dsp::alghorithms {

DeEmphasis::DeEmphasis() { update(); }

void DeEmphasis::update() {
  // b0_ equals 1 + a1_, which makes the gain at 0 Hz exactly 1 in theory. For tau 10, a1_ is about
  // -0.905 and b0_ about 0.095.
  a1_ = -std::exp(-1 / tau_);
  b0_ = 1 - std::exp(-1 / tau_);
}

void DeEmphasis::SetSampleRate(double rateHz) {
  if (utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  update();
}

void DeEmphasis::SetTau(double tauSamples) {
  if (utils::FuzzyCompare(tauSamples, tau_)) return;
  tau_ = tauSamples;
  update();
}

void DeEmphasis::Process(std::span<std::complex<double>> block) {
  double yr = delay_.real(), yi = delay_.imag();
  for (auto& s : block) {
    yr = b0_ * s.real() - a1_ * yr;
    yi = b0_ * s.imag() - a1_ * yi;
    s = {yr, yi};
  }
  delay_ = {yr, yi};
}

}  // namespace vesk::dsp::alghorithms
