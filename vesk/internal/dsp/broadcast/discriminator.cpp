#include "vesk/internal/dsp/broadcast/discriminator.hpp"

#include <cmath>
#include <numbers>

namespace vesk::dsp::broadcast {

Discriminator::Discriminator(double rateHz) : scale_(1 / (2 * std::numbers::pi * 75000 / rateHz)) {}

void Discriminator::Process(std::span<const std::complex<double>> in, std::span<double> out) {
  std::complex<double> last = last_;
  for (size_t k = 0; k < in.size(); ++k) {
    const std::complex<double> x = in[k];
    // x * conj(last), written out: std::complex's product checks for NaN on every call.
    const double re = x.real() * last.real() + x.imag() * last.imag();
    const double im = x.imag() * last.real() - x.real() * last.imag();
    out[k] = std::atan2(im, re) * scale_;
    last = x;
  }
  last_ = last;
}

}  // namespace vesk::dsp::broadcast
