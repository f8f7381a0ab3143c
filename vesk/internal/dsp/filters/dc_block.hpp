#pragma once
// DcBlock: a one-pole DC blocking filter for complex samples, y = x - x[-1] + q y[-1] with the
// pole q = exp(-1000 / (tau_ms x rate)). Non-finite samples give 0 and never enter the state;
// a state that became non-finite is reset to zero before the next block.
// Thread-safety: none; used under its owner's lock (the notch filters', a demodulator's).

#include <cmath>
#include <complex>
#include <span>

namespace vesk::dsp::filters {

class DcBlock {
 public:
  // 48000 Hz, tau 10 ms, zero state.
  DcBlock();

  void Process(std::span<std::complex<double>> block);
  // The per-sample step of Process, for blocks that fuse it with other work: Begin() heals the
  // state and copies it out (so the loop keeps it in registers), Step runs one sample, End()
  // stores the state back.
  struct Runner {
    double q, inRe, inIm, outRe, outIm;
    std::complex<double> Step(double re, double im) {
      if (!std::isfinite(re) || !std::isfinite(im)) return {};
      outRe = re - inRe + q * outRe;
      outIm = im - inIm + q * outIm;
      inRe = re;
      inIm = im;
      return {outRe, outIm};
    }
  };
  Runner Begin();
  void End(const Runner& r);
  // Takes over other's memory of the signal, so a filter set up anew in place of other continues
  // its output.
  void ContinueFrom(const DcBlock& other) {
    in_ = other.in_;
    out_ = other.out_;
  }
  // One filtered sample; a NaN or infinite part gives (0, 0) and leaves the state untouched.
  std::complex<double> ProcessOne(double re, double im);

  // Refused (logged at ERROR) when not finite or not above 0; an equal (fuzzy) rate changes
  // nothing.
  void SetSampleRate(double rateHz);
  // Refused when not finite; limited to 0.001..100000 ms (logged).
  void SetTau(double ms);

  double SampleRate() const { return sampleRate_; }
  double Tau() const { return tau_; }
  double Quality() const { return quality_; }

 private:
  void updatePole();
  void heal();

  double sampleRate_ = 48000;
  double tau_ = 10;  // ms
  double quality_;   // the pole
  std::complex<double> in_, out_;
};

}  // namespace vesk::dsp::filters
