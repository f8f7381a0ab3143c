/*
 * Low-pass filters complex samples, reduces the rate of real ones and shapes the resulting audio.
 * Lanczos designs the taps for IqLowPass and Downsampler; HighPass and RcLowPass are recursive and
 * work in place. Each filter carries its recent samples or outputs from call to call, so a signal
 * may be cut into blocks as long as they arrive in order.
 */
#include "vesk/internal/dsp/broadcast/filters.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::dsp::broadcast {
namespace {

constexpr double kPi = std::numbers::pi;

double sinc(double u) {
  if (u == 0) return 1;
  return std::sin(kPi * u) / (kPi * u);
}

}  // namespace

// Here a runs from -n to n in steps of 2, which makes the taps symmetric. The n + 2 in the window
// keeps the end taps off its zeros, and dividing by the sum gives constant input a gain of 1.
std::vector<double> Lanczos(int n, double f) {
  std::vector<double> taps(static_cast<size_t>(n + 1));
  double sum = 0;
  for (int i = 0; i <= n; ++i) {
    const double a = 2.0 * i - n;
    const double t = sinc(f * a) * sinc(a / (n + 2));
    taps[static_cast<size_t>(i)] = t;
    sum += t;
  }
  for (double& t : taps) t /= sum;
  return taps;
}

IqLowPass::IqLowPass(int order, double f)
    : coeff_(Lanczos(order, f)), work_(static_cast<size_t>(order)), order_(order) {}

void IqLowPass::Process(std::span<const std::complex<double>> in,
                        std::span<std::complex<double>> out) {
  const size_t n = in.size();
  const size_t order = static_cast<size_t>(order_);
  work_.resize(order + n);
  std::copy(in.begin(), in.end(), work_.begin() + static_cast<std::ptrdiff_t>(order));
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    for (size_t j = 0; j <= order; ++j) acc += coeff_[j] * work_[k + j];
    out[k] = acc;
  }
  // Keeps the last inputs as history for the next block; when the block is shorter than order,
  // part of the older history survives, shifted forward.
  std::copy(work_.end() - static_cast<std::ptrdiff_t>(order), work_.end(), work_.begin());
  work_.resize(order);
}

Downsampler::Downsampler(int n, bool integral, double f, double factor)
    : state_(static_cast<size_t>(n), 0.0),
      factor_(factor),
      integer_(integral ? static_cast<int64_t>(std::llround(factor)) : 0) {
  const std::vector<double> taps = Lanczos(n - 1, f);
  coeff_.reserve(taps.size() + 2);
  // The zero at either end lets the fractional branch blend coeff_[i] with coeff_[i + 1] for i
  // from 0 to n without leaving the array.
  coeff_.push_back(0);
  coeff_.insert(coeff_.end(), taps.begin(), taps.end());
  coeff_.push_back(0);
}

void Downsampler::Process(std::span<const double> in, std::vector<double>& out) {
  const int64_t n = static_cast<int64_t>(state_.size());
  const int64_t len = static_cast<int64_t>(in.size());
  work_.resize(static_cast<size_t>(n + len));
  std::copy(state_.begin(), state_.end(), work_.begin());
  std::copy(in.begin(), in.end(), work_.begin() + n);
  // x[j] of the block is work_[n + j], so inputs before the block come from the kept ones.
  const double* x = work_.data() + n;
  out.clear();
  if (integer_ > 0) {
    int64_t p = posInt_;
    for (; p < len; p += integer_) {
      double acc = 0;
      for (int64_t i = 1; i <= n; ++i) acc += coeff_[static_cast<size_t>(i)] * x[p - i];
      out.push_back(acc);
    }
    // With a step of 4 and 10 inputs, starting at 0, outputs fall at 0, 4 and 8; p ends at 12, so
    // the next block starts at 2.
    posInt_ = p - len;
  } else {
    double b = posFrac_;
    for (int64_t k = 0;; ++k) {
      // Multiplying by k, instead of adding factor_ repeatedly, keeps rounding errors from piling
      // up within a block.
      b = static_cast<double>(k) * factor_ + posFrac_;
      const int64_t j = static_cast<int64_t>(b);
      if (j >= len) break;
      const double d = b - static_cast<double>(j);
      double acc = 0;
      for (int64_t i = 0; i <= n; ++i) {
        const size_t ui = static_cast<size_t>(i);
        acc += x[j - i] * (coeff_[ui] * (1 - d) + coeff_[ui + 1] * d);
      }
      out.push_back(acc);
    }
    posFrac_ = std::max(0.0, b - static_cast<double>(len));
  }
  std::copy(work_.end() - n, work_.end(), state_.begin());
}

void Downsampler::SyncTo(const Downsampler& other) {
  posInt_ = other.posInt_;
  posFrac_ = other.posFrac_;
  // The kept inputs do not adjoin the next block, so they are cleared rather than filtered
  // together with it.
  std::fill(state_.begin(), state_.end(), 0.0);
}

HighPass::HighPass(double f) {
  const std::complex<double> z = std::exp(2 * kPi * f * std::polar(1.0, -3 * kPi / 4));
  a1_ = -2 * z.real();
  a2_ = std::norm(z);
  // Makes the gain 1 at half the sample rate, where the numerator sums to 4g; at zero frequency g,
  // -2g and g cancel.
  const double g = (1 + 2 * z.real() + std::norm(z)) / 4;
  b0_ = g;
  b1_ = -2 * g;
  b2_ = g;
}

void HighPass::Process(std::span<double> samples) {
  double x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
  for (double& s : samples) {
    const double x = s;
    const double y = b0_ * x + b1_ * x1 + b2_ * x2 - a1_ * y1 - a2_ * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    s = y;
  }
  x1_ = x1;
  x2_ = x2;
  y1_ = y1;
  y2_ = y2;
}

RcLowPass::RcLowPass(double tauSeconds, double rateHz) {
  // For 50 us at 48000 Hz this is exp(-1 / 2.4), about 0.659, so b0_ is about 0.341 and constant
  // input settles at its own value.
  const double alpha = std::exp(-1 / (tauSeconds * rateHz));
  b0_ = 1 - alpha;
  a1_ = -alpha;
}

void RcLowPass::Process(std::span<double> samples) {
  double y1 = y1_;
  for (double& s : samples) {
    y1 = b0_ * s - a1_ * y1;
    s = y1;
  }
  y1_ = y1;
}

}  // namespace vesk::dsp::broadcast
