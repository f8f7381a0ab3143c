#pragma once
// Polyphase: a rational resampler by L/M for any pair of rates given to a tenth of a hertz
// (10 x the rate is rounded to an integer, so 44100 -> 48000 is exactly 160/147). The prototype
// low-pass has 30 L taps with cutoff 0.49/L cycles per sample of the L-fold rate, Blackman-
// Nuttall window, scaled so the pass-band gain is 1. State is kept between calls: consecutive
// blocks form one continuous stream whatever their sizes.
// Thread-safety: none; the object belongs to one stream task, which also designs and clears it.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vesk::dsp::alghorithms {

inline const common::Error ErrZeroInput{"zero input"};

class Polyphase {
 public:
  // Runs Design(srcRateHz, dstRateHz).
  Polyphase(double srcRateHz, double dstRateHz);

  // Designs for the two rates. A rate that is not finite or rounds to 0 tenths of a hertz (or
  // below) is a programming error ("invalid sample rate").
  void Design(double srcRateHz, double dstRateHz);

  // Resamples in into out, which must hold MaxOutput(in.size()) samples; gives the count
  // written. Equal rates copy the input without filtering. An empty block gives ErrZeroInput.
  common::Result<size_t> Process(std::span<const std::complex<double>> in,
                                 std::span<std::complex<double>> out);
  common::Result<std::vector<std::complex<double>>> Process(
      std::span<const std::complex<double>> in);
  // The most samples Process can give for n inputs.
  size_t MaxOutput(size_t n) const;

  // Phase back to 0 and the delay line zeroed (its write position is kept).
  void Clear();

  uint64_t Interpolation() const { return interpolation_; }
  uint64_t Decimation() const { return decimation_; }
  // The prototype low-pass (30 L taps, unit sum).
  const std::vector<double>& Coeff() const { return coeff_; }

 private:
  bool sameRates() const;

  double srcSampleRate_ = 0;  // input rate x 10
  double dstSampleRate_ = 0;  // output rate x 10
  uint64_t interpolation_ = 1;
  uint64_t decimation_ = 1;
  std::vector<double> coeff_;
  // Per phase p, the taps p, p + L, p + 2L, ... times L, reversed so that a branch is a dot
  // product with the history oldest-first; every branch padded to branchTaps_ with zeros.
  std::vector<double> branches_;
  size_t branchTaps_ = 0;
  // The input history, each sample stored at pos and pos + size so that the newest branchTaps_
  // samples are always contiguous.
  std::vector<std::complex<double>> delay_;
  uint64_t delayMask_ = 0;
  uint64_t delayPos_ = 0;
  uint64_t phaseNum_ = 0;
};

}  // namespace vesk::dsp::alghorithms
