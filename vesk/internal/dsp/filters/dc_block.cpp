/*
 * Removes the constant part of a complex signal with a one-pole filter whose pole follows from the
 * time constant and the sample rate. The setters validate their value and recompute the pole,
 * leaving the signal memory alone. Block and single-sample processing share one path: Begin
 * repairs and copies out the state, Step filters, and End must store the state back.
 */
#include "vesk/internal/dsp/filters/dc_block.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {

namespace {
bool finite(std::complex<double> z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
}  // namespace

DcBlock::DcBlock() { updatePole(); }

// The 1000 converts milliseconds: 10 ms at 48000 Hz gives exp(-1 / 480), about 0.9979.
void DcBlock::updatePole() { quality_ = std::exp(-1000 / (tau_ * sampleRate_)); }

void DcBlock::SetSampleRate(double rateHz) {
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("DcBlock:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz,
                 sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  updatePole();
}

void DcBlock::SetTau(double ms) {
  if (!std::isfinite(ms)) {
    logs::Errorf("DcBlock:SetTau:tau %v is not finite, keeping %v", ms, tau_);
    return;
  }
  constexpr double kLow = 0.001, kHigh = 100000;
  // NaN and infinities were refused above, so only finite values are limited here; the limited
  // value is then stored.
  const double limited = utils::Clamp(ms, kLow, kHigh);
  if (limited != ms) {
    logs::Errorf("DcBlock:SetTau:tau %v is out of range %v-%v, clamped to %v", ms, kLow, kHigh,
                 limited);
  }
  if (utils::FuzzyCompare(limited, tau_)) return;
  tau_ = limited;
  updatePole();
}

void DcBlock::heal() {
  // Both halves are cleared together, so the filter restarts from its initial state.
  if (!finite(in_) || !finite(out_)) in_ = out_ = {};
}

DcBlock::Runner DcBlock::Begin() {
  heal();
  return {quality_, in_.real(), in_.imag(), out_.real(), out_.imag()};
}

void DcBlock::End(const Runner& r) {
  in_ = {r.inRe, r.inIm};
  out_ = {r.outRe, r.outIm};
}

void DcBlock::Process(std::span<std::complex<double>> block) {
  Runner r = Begin();
  for (auto& x : block) x = r.Step(x.real(), x.imag());
  End(r);
}

std::complex<double> DcBlock::ProcessOne(double re, double im) {
  // Returning before Begin also means that a non-finite state is not healed by this call.
  if (!std::isfinite(re) || !std::isfinite(im)) return {};
  Runner r = Begin();
  const std::complex<double> y = r.Step(re, im);
  End(r);
  return y;
}

}  // namespace vesk::dsp::filters
