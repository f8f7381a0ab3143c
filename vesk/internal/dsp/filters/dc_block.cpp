#include "vesk/internal/dsp/filters/dc_block.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {

namespace {
bool finite(std::complex<double> z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
}  // namespace

DcBlock::DcBlock() { updatePole(); }

void DcBlock::updatePole() { quality_ = std::exp(-1000 / (tau_ * sampleRate_)); }

void DcBlock::SetSampleRate(double rateHz) {
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("DcBlock:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz, sampleRate_);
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
  const double limited = utils::Clamp(ms, kLow, kHigh);
  if (limited != ms) {
    logs::Errorf("DcBlock:SetTau:tau %v is out of range %v-%v, clamped to %v", ms, kLow, kHigh, limited);
  }
  if (utils::FuzzyCompare(limited, tau_)) return;
  tau_ = limited;
  updatePole();
}

void DcBlock::heal() {
  if (!finite(in_) || !finite(out_)) in_ = out_ = {};
}

void DcBlock::Process(std::span<std::complex<double>> block) {
  heal();
  const double q = quality_;
  double inRe = in_.real(), inIm = in_.imag(), outRe = out_.real(), outIm = out_.imag();
  for (auto& x : block) {
    const double re = x.real(), im = x.imag();
    if (!std::isfinite(re) || !std::isfinite(im)) {
      x = {};
      continue;
    }
    outRe = re - inRe + q * outRe;
    outIm = im - inIm + q * outIm;
    inRe = re;
    inIm = im;
    x = {outRe, outIm};
  }
  in_ = {inRe, inIm};
  out_ = {outRe, outIm};
}

std::complex<double> DcBlock::ProcessOne(double re, double im) {
  if (!std::isfinite(re) || !std::isfinite(im)) return {};
  heal();
  const std::complex<double> x{re, im};
  out_ = {re - in_.real() + quality_ * out_.real(), im - in_.imag() + quality_ * out_.imag()};
  in_ = x;
  return out_;
}

}  // namespace vesk::dsp::filters
