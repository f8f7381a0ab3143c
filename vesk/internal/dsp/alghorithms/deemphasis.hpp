#pragma once
// DeEmphasis: a one-pole low-pass y = b0 x - a1 y[-1] on both parts of complex samples. Its time
// constant tau counts samples; the stored rate does not enter the coefficients.
// Thread-safety: none; owned by its demodulator.

#include <complex>
#include <span>

namespace vesk::dsp::alghorithms {

class DeEmphasis {
 public:
  // 48000 Hz, tau 10 samples.
  DeEmphasis();

  void Process(std::span<std::complex<double>> block);
  // Each does nothing for an equal (fuzzy) value; otherwise stores it and recomputes.
  void SetSampleRate(double rateHz);
  void SetTau(double tauSamples);

  double SampleRate() const { return sampleRate_; }
  double Tau() const { return tau_; }
  double A1() const { return a1_; }
  double B0() const { return b0_; }

 private:
  void update();

  double sampleRate_ = 48000;
  double tau_ = 10;  // samples
  double a1_, b0_;
  std::complex<double> delay_{0, 0};  // the previous output
};

}  // namespace vesk::dsp::alghorithms
