/*
 * Changes the rate of a complex stream by an integer factor. RateLowpass designs the taps when a
 * Decimator or Interpolator with a factor above 1 is built. Decimator slides the reversed taps
 * over its history plus the new block and computes only the outputs it keeps. Interpolator splits
 * the taps into one branch per output phase and runs each branch over a doubled history. Decimate
 * has no filter and no state.
 */
#include "vesk/internal/dsp/alghorithms/decimator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "vesk/internal/dsp/alghorithms/window.hpp"

namespace vesk::dsp::alghorithms {

namespace {
using C = std::complex<double>;
}

std::vector<double> RateLowpass(int64_t factor) {
  const int64_t n = 64 * factor + 1;
  const int64_t c = 32 * factor;
  const double f = 0.48 / static_cast<double>(factor);
  std::vector<double> taps(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i - c);
    // At d = 0 the quotient would be 0/0, so the centre tap takes its limit 2f: for factor 2, f is
    // 0.24 and the tap is 0.48 before the window.
    taps[static_cast<size_t>(i)] =
        i == c ? 2 * f : std::sin(2 * std::numbers::pi * f * d) / (std::numbers::pi * d);
  }
  Window(WindowType::BlackmanNuttall, n).ProcessF(taps);
  const double sum = std::accumulate(taps.begin(), taps.end(), 0.0);
  for (auto& t : taps) t /= sum;
  return taps;
}

Decimator::Decimator(int64_t factor) : factor_(std::max<int64_t>(factor, 1)) {
  if (factor_ > 1) {
    taps_ = RateLowpass(factor_);
    reversed_.assign(taps_.rbegin(), taps_.rend());
    work_.assign(taps_.size() - 1, C{});
  }
}

size_t Decimator::Process(std::span<const C> in, std::span<C> out) {
  if (factor_ == 1) {
    std::copy(in.begin(), in.end(), out.begin());
    return in.size();
  }
  const size_t keep = taps_.size() - 1;
  work_.resize(keep);
  work_.insert(work_.end(), in.begin(), in.end());
  const int64_t len = static_cast<int64_t>(work_.size());
  const int64_t taps = static_cast<int64_t>(taps_.size());
  // The sum over tap j x work[index - j] as a dot product of the reversed taps with the work
  // samples from index - taps + 1 to index.
  size_t count = 0;
  int64_t index = static_cast<int64_t>(keep) + phase_;
  for (; index < len; index += factor_) {
    // index is at least taps - 1, so the window never starts before work_.
    const C* w = work_.data() + (index - taps + 1);
    double re = 0, im = 0;
    for (int64_t k = 0; k < taps; ++k) {
      re += reversed_[static_cast<size_t>(k)] * w[k].real();
      im += reversed_[static_cast<size_t>(k)] * w[k].imag();
    }
    out[count++] = {re, im};
  }
  // The overshoot carries the output grid into the next block. With factor 6 and 10 first inputs,
  // outputs fall on samples 0 and 6; the next is due at 12, so phase_ becomes 2.
  phase_ = index - len;
  work_.erase(work_.begin(), work_.end() - static_cast<int64_t>(keep));
  return count;
}

std::vector<C> Decimator::Process(std::span<const C> in) {
  std::vector<C> out(MaxOutput(in.size()));
  out.resize(Process(in, out));
  return out;
}

void Decimator::Reset() {
  std::fill(work_.begin(), work_.end(), C{});
  phase_ = 0;
}

Interpolator::Interpolator(int64_t factor) : factor_(std::max<int64_t>(factor, 1)) {
  if (factor_ == 1) return;
  const auto taps = RateLowpass(factor_);
  const size_t f = static_cast<size_t>(factor_);
  phases_.assign(f * kBranchTaps, 0.0);
  for (size_t i = 0; i < f; ++i) {
    for (size_t j = 0; j < kBranchTaps; ++j) {
      // Branch i takes taps i, i + f, i + 2f and so on. Only branch 0 reaches tap 64f; the others
      // keep 0 in their oldest slot. The taps sum to 1 over all branches, so the scaling by the
      // factor brings each branch's gain near 1.
      const size_t t = i + j * f;
      // Reversed so that the oldest history sample meets the branch's last tap.
      if (t < taps.size())
        phases_[i * kBranchTaps + (kBranchTaps - 1 - j)] = taps[t] * static_cast<double>(factor_);
    }
  }
  history_.assign(2 * kBranchTaps, C{});
}

size_t Interpolator::Process(std::span<const C> in, std::span<C> out) {
  if (factor_ == 1) {
    std::copy(in.begin(), in.end(), out.begin());
    return in.size();
  }
  size_t count = 0;
  for (const C& x : in) {
    // Each input is stored twice, so the newest kBranchTaps samples always lie contiguous at
    // pos_ + 1 .. pos_ + kBranchTaps, oldest first.
    history_[pos_] = x;
    history_[pos_ + kBranchTaps] = x;
    // After the step pos_ marks the oldest sample. From 64 it wraps to 0, where the first copy
    // holds the same window as 65 to 129.
    pos_ = pos_ + 1 == kBranchTaps ? 0 : pos_ + 1;
    const C* w = history_.data() + pos_;
    for (int64_t i = 0; i < factor_; ++i) {
      const double* b = phases_.data() + static_cast<size_t>(i) * kBranchTaps;
      double re = 0, im = 0;
      for (size_t k = 0; k < kBranchTaps; ++k) {
        re += b[k] * w[k].real();
        im += b[k] * w[k].imag();
      }
      out[count++] = {re, im};
    }
  }
  return count;
}

std::vector<C> Interpolator::Process(std::span<const C> in) {
  std::vector<C> out(in.size() * static_cast<size_t>(factor_));
  Process(in, out);
  return out;
}

void Interpolator::Reset() {
  std::fill(history_.begin(), history_.end(), C{});
  pos_ = 0;
}

common::Result<size_t> Decimate(std::span<C> block, int64_t factor) {
  if (block.empty()) return common::Fail(ErrSignalNull);
  if (factor <= 0) return common::Fail(ErrIncorrectDecimateCoefficient);
  if (factor == 1) return block.size();
  const size_t f = static_cast<size_t>(factor);
  const size_t n = block.size() / f;
  // Going upwards is what makes this work in place: the source k * f lies ahead of k, so no sample
  // is overwritten before it is read.
  for (size_t k = 1; k < n; ++k) block[k] = block[k * f];
  return n;
}

}  // namespace vesk::dsp::alghorithms
