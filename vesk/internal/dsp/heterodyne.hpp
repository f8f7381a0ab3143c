#pragma once
// Heterodyne: a complex oscillator that shifts a block in frequency. SetFrequency(f) moves a
// signal at +f Hz to 0 Hz; the phase carries over between blocks and across frequency changes,
// so the output stays continuous.
// The oscillator advances by a complex rotation and is re-synchronised to cos/sin of the running
// phase every few samples, which keeps it within 1e-12 of evaluating cos and sin per sample at a
// fraction of the cost; the phase itself is accumulated per sample and reduced modulo 2 pi
// (keeping its sign) after each block.
// Thread-safety: none; its owner calls it under the owner's lock.

#include <complex>
#include <span>

namespace vesk::dsp {

class Heterodyne {
 public:
  // Frequency, phase and step 0.
  explicit Heterodyne(double sampleRateHz);

  void Process(std::span<std::complex<double>> block);

  // Ignored unless above 0 and different (fuzzy) from the current rate; keeps the oscillator
  // frequency within +-rate/2. A rate that is not finite is refused and logged at ERROR.
  void SetSampleRate(double rateHz);
  // The oscillator runs at -shiftHz limited to +-rate/2. A shift that is not finite is refused
  // and logged at ERROR; an equal (fuzzy) frequency changes nothing.
  void SetFrequency(double shiftHz);

  double SampleRate() const { return sampleRate_; }
  // The oscillator frequency in Hz: the negative of the shift asked for.
  double Frequency() const { return freq_; }
  double Phase() const { return phase_; }
  double PhaseStep() const { return phaseStep_; }

 private:
  void updateStep();

  double sampleRate_;
  double freq_ = 0;       // Hz
  double phase_ = 0;      // radians
  double phaseStep_ = 0;  // radians per sample
  std::complex<double> rotation_{1, 0};  // exp(i phaseStep_)
};

}  // namespace vesk::dsp
