#pragma once
// The small fixed filters of the FM broadcast decoder: Lanczos-windowed sinc taps, the complex
// IF low-pass, the rate-changing downsampler (integer or fractional factor), the 30 Hz
// second-order high-pass and the one-pole de-emphasis. Frequencies are in cycles per sample.
// Thread-safety: each object belongs to one Decoder and its processing task.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::dsp::broadcast {

// n + 1 taps of a sinc low-pass at cut-off f windowed by a Lanczos window, normalised to sum 1.
std::vector<double> Lanczos(int n, double f);

class IqLowPass {
 public:
  IqLowPass(int order, double f);
  // Filters in into out (same length); out may be in.
  void Process(std::span<const std::complex<double>> in, std::span<std::complex<double>> out);

 private:
  std::vector<double> coeff_;
  std::vector<std::complex<double>> work_;  // the last order inputs, then the block
  int order_;
};

class Downsampler {
 public:
  // n: the number of Lanczos taps; integral: the factor is an integer; f: the cut-off.
  Downsampler(int n, bool integral, double f, double factor);

  // Resamples in and appends nothing: out is resized to the number of outputs of this block.
  void Process(std::span<const double> in, std::vector<double>& out);
  // Takes the next output position of other (same factor) and clears the kept inputs, so this
  // one resumes in step with it.
  void SyncTo(const Downsampler& other);

  bool Integer() const { return integer_ != 0; }

 private:
  std::vector<double> coeff_;  // 0, the n taps, 0
  std::vector<double> state_;  // the last n inputs
  std::vector<double> work_;   // state followed by the block
  double factor_;
  int64_t integer_;  // the rounded factor, 0 when fractional
  int64_t posInt_ = 0;
  double posFrac_ = 0;
};

class HighPass {
 public:
  explicit HighPass(double f);
  void Process(std::span<double> samples);

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

class RcLowPass {
 public:
  // tauSeconds at rateHz.
  RcLowPass(double tauSeconds, double rateHz);
  void Process(std::span<double> samples);

 private:
  double b0_, a1_;
  double y1_ = 0;
};

}  // namespace vesk::dsp::broadcast
