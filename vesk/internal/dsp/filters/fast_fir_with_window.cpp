#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {

namespace {

using C = std::complex<double>;
using alghorithms::fft::Kind;

int64_t fftSizeFor(int64_t signalLength, int64_t taps) {
  return utils::NextTwoPow(signalLength + taps - 1);
}

}  // namespace

FastFIR::FastFIR(int64_t signalLength, int64_t taps, alghorithms::WindowType window, double low,
                 double high)
    : signalLength_(signalLength),
      taps_(taps),
      win_(window, taps),
      fft_(fftSizeFor(signalLength, taps)),
      coeff_(static_cast<size_t>(fft_.Size())),
      data_(static_cast<size_t>(fft_.Size())),
      overlap_(static_cast<size_t>(fft_.Size())) {
  SetBandwidth(low, high);
}

void FastFIR::SetBandwidth(double low, double high) {
  if (!std::isfinite(low) || !std::isfinite(high)) {
    logs::Errorf(
        "FastFIR:SetBandwidth:cutoffs %v and %v must be finite, keeping the current response", low,
        high);
    return;
  }
  // The design runs on its own arrays and replaces the response under the lock, so a block
  // being filtered meanwhile uses either the old or the new response, never a mix.
  constexpr double kPi = std::numbers::pi;
  const double d = (high - low) / 2;
  const double shift = kPi * (low + high);
  std::vector<C> taps(static_cast<size_t>(taps_));
  for (int64_t j = 0; j < taps_; ++j) {
    const double c = static_cast<double>(j) - static_cast<double>(taps_ - 1) / 2;
    const double p = std::abs(c) <= 1e-12 ? 4 * d : 2 * std::sin(2 * kPi * c * d) / (kPi * c);
    taps[static_cast<size_t>(j)] = {p * std::cos(shift * c), p * std::sin(shift * c)};
  }
  win_.Process(taps);
  std::vector<C> response(static_cast<size_t>(fft_.Size()));
  std::copy(taps.begin(), taps.end(), response.begin());
  fft_.Process(response, Kind::ForwardScaled);
  double peak = 0;
  for (const C& v : response) peak = std::max(peak, std::abs(v));
  if (peak > 0) {
    for (C& v : response) v /= peak;
  }
  std::lock_guard lock(mu_);
  coeff_.swap(response);
}

void FastFIR::Process(std::span<C> block) {
  if (static_cast<int64_t>(block.size()) != signalLength_) {
    logs::Errorf("error filter length -> expected: %d, receive: %d\n", signalLength_, block.size());
    return;
  }
  std::lock_guard lock(mu_);
  const size_t n = data_.size();
  const size_t l = block.size();
  std::copy(block.begin(), block.end(), data_.begin());
  std::fill(data_.begin() + static_cast<std::ptrdiff_t>(l), data_.end(), C{});
  fft_.Process(data_, Kind::Forward);
  C* d = data_.data();
  const C* h = coeff_.data();
  for (size_t k = 0; k < n; ++k) {
    const double re = d[k].real() * h[k].real() - d[k].imag() * h[k].imag();
    const double im = d[k].real() * h[k].imag() + d[k].imag() * h[k].real();
    d[k] = {re, im};
  }
  fft_.Process(data_, Kind::Backward);
  // Overlap-add in two passes: the first L sums are the output, the rest (moved down by L) is
  // the tail carried to the next block, whose last L places start from zero.
  C* o = overlap_.data();
  for (size_t k = 0; k < l; ++k) block[k] = o[k] + d[k];
  for (size_t k = l; k < n; ++k) o[k - l] = o[k] + d[k];
  std::fill(o + (n - l), o + n, C{});
}

void FastFIR::Clear() {
  std::lock_guard lock(mu_);
  std::fill(overlap_.begin(), overlap_.end(), C{});
}

std::vector<C> FastFIR::Response() {
  std::lock_guard lock(mu_);
  return coeff_;
}

}  // namespace vesk::dsp::filters
