#pragma once
// Biquad: one second-order IIR section (transposed direct form II) of seven classic shapes, run
// over complex samples with the real and imaginary parts filtered alike, each with its own state.
// Frequencies are normalised (Hz / sample rate), gains in dB.
// Thread-safety: none; the section belongs to its demodulator, which runs it under its lock.

#include <complex>
#include <span>

namespace vesk::dsp::alghorithms::biquad {

enum class FilterType : int {
  LowPass = 0,
  HighPass = 1,
  BandPass = 2,
  Notch = 3,
  Peaking = 4,
  LowShelf = 5,
  HighShelf = 6,
};

// Feed-forward a0..a2 and feedback b1, b2 (the leading feedback coefficient is 1):
// y = a0 x + a1 x[-1] + a2 x[-2] - b1 y[-1] - b2 y[-2].
struct Coefficients {
  double a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0;
};

class Biquad {
 public:
  // Zero coefficients and state.
  explicit Biquad(bool enable);

  // Designs the section: fc = corner or centre frequency / sample rate, q the quality factor
  // (at least 0.1; unused by the shelves), gainDb for the peaking and shelf types (its sign picks
  // boost or cut). Another type changes nothing. The state is kept, so a retune does not click.
  void SetParam(FilterType type, double fc, double q, double gainDb);
  // Filters in place while enabled; a disabled section leaves blocks and state untouched.
  void Process(std::span<std::complex<double>> block);

  bool Enable() const { return enable_; }
  void SetEnable(bool on) { enable_ = on; }
  const Coefficients& Coeffs() const { return c_; }
  // The last output sample.
  std::complex<double> Out() const { return out_; }

 private:
  bool enable_;
  Coefficients c_;
  std::complex<double> z1_, z2_;
  std::complex<double> out_;
};

}  // namespace vesk::dsp::alghorithms::biquad
