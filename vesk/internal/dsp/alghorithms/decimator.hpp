#pragma once
// Integer-factor rate changers for complex sample blocks, each with a windowed-sinc low-pass
// (64F + 1 taps, cutoff 0.48/F cycles per sample, Blackman-Nuttall window, unit gain at 0 Hz):
// Decimator lowers the rate by F, Interpolator raises it by F. Both keep their filter state
// between calls, so consecutive blocks form one continuous stream whatever their sizes.
// Decimate keeps every F-th sample of a block that is already filtered.
// Thread-safety: none; each object belongs to one stream task.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vesk::dsp::alghorithms {

inline const common::Error ErrSignalNull{"signal is null"};
inline const common::Error ErrIncorrectDecimateCoefficient{"incorrect decimate coefficient"};

// The rate low-pass for factor F: 64F + 1 taps.
std::vector<double> RateLowpass(int64_t factor);

class Decimator {
 public:
  // A factor below 1 becomes 1 (a copier).
  explicit Decimator(int64_t factor);

  // Filters and keeps every factor-th sample, continuing where the previous call stopped.
  // out must hold MaxOutput(in.size()) samples; gives the number written.
  size_t Process(std::span<const std::complex<double>> in, std::span<std::complex<double>> out);
  std::vector<std::complex<double>> Process(std::span<const std::complex<double>> in);
  // The most samples Process can give for n inputs.
  size_t MaxOutput(size_t n) const { return n / static_cast<size_t>(factor_) + 1; }

  // Back to the just-built state.
  void Reset();
  int64_t Factor() const { return factor_; }
  const std::vector<double>& Taps() const { return taps_; }

 private:
  int64_t factor_;
  std::vector<double> taps_;
  std::vector<double> reversed_;            // reversed_[k] meets the k-th oldest sample of a window
  std::vector<std::complex<double>> work_;  // history (taps - 1) followed by the current block
  int64_t phase_ = 0;  // next output index past the history, from the block start
};

class Interpolator {
 public:
  // A factor below 1 becomes 1 (a copier).
  explicit Interpolator(int64_t factor);

  // Emits factor outputs per input sample. out must hold in.size() * Factor() samples; gives
  // the number written.
  size_t Process(std::span<const std::complex<double>> in, std::span<std::complex<double>> out);
  std::vector<std::complex<double>> Process(std::span<const std::complex<double>> in);

  void Reset();
  int64_t Factor() const { return factor_; }

 private:
  static constexpr size_t kBranchTaps = 65;  // ceil((64F + 1) / F)

  int64_t factor_;
  std::vector<double> phases_;                 // factor branches of kBranchTaps, each reversed, x F
  std::vector<std::complex<double>> history_;  // the last kBranchTaps inputs, stored twice
  size_t pos_ = 0;                             // where the next input goes in the first copy
};

// Keeps samples 0, factor, 2 factor, ... at the front of block, in place, and gives their count
// (block.size() / factor). Factor 1 leaves the block as it is. An empty block gives
// ErrSignalNull, a factor below 1 ErrIncorrectDecimateCoefficient.
common::Result<size_t> Decimate(std::span<std::complex<double>> block, int64_t factor);

}  // namespace vesk::dsp::alghorithms
