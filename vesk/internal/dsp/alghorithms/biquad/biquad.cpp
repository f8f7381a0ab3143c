/*
 * Designs a second-order filter section and runs it over complex blocks in place. SetParam turns a
 * shape, a normalised frequency, a quality factor and a gain into one coefficient set, and Process
 * applies that set with two delay values per component. The delay values and last output persist
 * between calls, so a stream may be cut into blocks anywhere without changing the result.
 */
#include "vesk/internal/dsp/alghorithms/biquad/biquad.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::dsp::alghorithms::biquad {

Biquad::Biquad(bool enable) : enable_(enable) {}

void Biquad::SetParam(FilterType type, double fc, double q, double gainDb) {
  // The floor also keeps K / Q finite for a q of zero.
  const double Q = std::max(0.1, q);
  // The sign is dropped, so V is at least 1 (20 dB and -20 dB both give 10) and the branches below
  // choose boost or cut.
  const double V = std::pow(10.0, std::abs(gainDb) / 20);
  // Bilinear-transform frequency warping: fc = 0.25 gives K = 1, and K grows without bound as fc
  // nears 0.5.
  const double K = std::tan(std::numbers::pi * fc);
  const double K2 = K * K;
  const double n = 1 / (1 + K / Q + K2);
  const double r2 = std::numbers::sqrt2;
  const double r2v = std::sqrt(2 * V);
  Coefficients c;
  switch (type) {
    case FilterType::LowPass:
      // The coefficients give unity gain at zero frequency: K = 1 and Q = 1 make a0, a1, a2 = 1/3,
      // 2/3, 1/3 and b1, b2 = 0, 1/3, so both sums are 4/3.
      c.a0 = K2 * n;
      c.a1 = 2 * c.a0;
      c.a2 = c.a0;
      c.b1 = 2 * (K2 - 1) * n;
      c.b2 = (1 - K / Q + K2) * n;
      break;
    case FilterType::HighPass:
      c.a0 = n;
      c.a1 = -2 * n;
      c.a2 = n;
      c.b1 = 2 * (K2 - 1) * n;
      c.b2 = (1 - K / Q + K2) * n;
      break;
    case FilterType::BandPass:
      c.a0 = K / Q * n;
      c.a1 = 0;
      c.a2 = -c.a0;
      c.b1 = 2 * (K2 - 1) * n;
      c.b2 = (1 - K / Q + K2) * n;
      break;
    case FilterType::Notch:
      c.a0 = (1 + K2) * n;
      c.a1 = 2 * (K2 - 1) * n;
      c.a2 = c.a0;
      c.b1 = c.a1;
      c.b2 = (1 - K / Q + K2) * n;
      break;
    case FilterType::Peaking:
      if (gainDb >= 0) {
        c.a0 = (1 + V / Q * K + K2) * n;
        c.a1 = 2 * (K2 - 1) * n;
        c.a2 = (1 - V / Q * K + K2) * n;
        c.b1 = c.a1;
        c.b2 = (1 - K / Q + K2) * n;
      } else {
        // Cut swaps the boost's numerator and denominator, making it the exact inverse for the
        // same number of dB; m rescales so the leading feedback coefficient stays 1.
        const double m = 1 / (1 + V / Q * K + K2);
        c.a0 = (1 + K / Q + K2) * m;
        c.a1 = 2 * (K2 - 1) * m;
        c.a2 = (1 - K / Q + K2) * m;
        c.b1 = c.a1;
        c.b2 = (1 - V / Q * K + K2) * m;
      }
      break;
    case FilterType::LowShelf:
      if (gainDb >= 0) {
        const double s = 1 / (1 + r2 * K + K2);
        c.a0 = (1 + r2v * K + V * K2) * s;
        c.a1 = 2 * (V * K2 - 1) * s;
        c.a2 = (1 - r2v * K + V * K2) * s;
        c.b1 = 2 * (K2 - 1) * s;
        c.b2 = (1 - r2 * K + K2) * s;
      } else {
        const double m = 1 / (1 + r2v * K + V * K2);
        c.a0 = (1 + r2 * K + K2) * m;
        c.a1 = 2 * (K2 - 1) * m;
        c.a2 = (1 - r2 * K + K2) * m;
        c.b1 = 2 * (V * K2 - 1) * m;
        c.b2 = (1 - r2v * K + V * K2) * m;
      }
      break;
    case FilterType::HighShelf:
      if (gainDb >= 0) {
        const double s = 1 / (1 + r2 * K + K2);
        c.a0 = (V + r2v * K + K2) * s;
        c.a1 = 2 * (K2 - V) * s;
        c.a2 = (V - r2v * K + K2) * s;
        c.b1 = 2 * (K2 - 1) * s;
        c.b2 = (1 - r2 * K + K2) * s;
      } else {
        // The swapped denominator leads with V instead of 1, so V enters the normalisation here.
        const double m = 1 / (V + r2v * K + K2);
        c.a0 = (1 + r2 * K + K2) * m;
        c.a1 = 2 * (K2 - 1) * m;
        c.a2 = (1 - r2 * K + K2) * m;
        c.b1 = 2 * (K2 - V) * m;
        c.b2 = (V - r2v * K + K2) * m;
      }
      break;
    default:
      return;
  }
  // Assigned only once the set is complete, so an unknown type leaves the previous design in
  // force.
  c_ = c;
}

void Biquad::Process(std::span<std::complex<double>> block) {
  if (!enable_ || block.empty()) return;
  const Coefficients c = c_;
  double z1r = z1_.real(), z1i = z1_.imag(), z2r = z2_.real(), z2i = z2_.imag();
  double yr = out_.real(), yi = out_.imag();
  for (auto& s : block) {
    const double xr = s.real(), xi = s.imag();
    yr = c.a0 * xr + z1r;
    yi = c.a0 * xi + z1i;
    // The order matters: z1 needs the new output and the old z2, so z2 is updated after it.
    z1r = c.a1 * xr + z2r - c.b1 * yr;
    z1i = c.a1 * xi + z2i - c.b1 * yi;
    z2r = c.a2 * xr - c.b2 * yr;
    z2i = c.a2 * xi - c.b2 * yi;
    s = {yr, yi};
  }
  z1_ = {z1r, z1i};
  z2_ = {z2r, z2i};
  out_ = {yr, yi};
}

}  // namespace vesk::dsp::alghorithms::biquad
