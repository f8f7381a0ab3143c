#pragma once
// Heterodyne: a complex oscillator that shifts a block in frequency. SetFrequency(f) moves a
// signal at +f Hz to 0 Hz; the phase carries over between blocks and across frequency changes,
// so the output stays continuous.
// The oscillator advances by a complex rotation and is re-synchronised to cos/sin of the running
// phase every few samples, which keeps it within 1e-12 of evaluating cos and sin per sample at a
// fraction of the cost; the phase itself is accumulated per sample and reduced modulo 2 pi
// (keeping its sign) after each block.
// Thread-safety: none; its owner calls it under the owner's lock.

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <span>

namespace vesk::dsp {

class Heterodyne {
 public:
  // Frequency, phase and step 0.
  explicit Heterodyne(double sampleRateHz);

  void Process(std::span<std::complex<double>> block);
  // Process with other per-sample work fused in: visit(sample, oscRe, oscIm) is called for each
  // sample in order with the oscillator value Process would multiply it by, and the phase
  // advances exactly as in Process. The visitor decides what to do with the sample.
  template <typename Visit>
  void ForEach(std::span<std::complex<double>> block, Visit&& visit);
  // True when this oscillator is the exact mirror of other (same rate, opposite frequency and
  // phase), so that its oscillator values are the complex conjugates of other's.
  bool MirrorOf(const Heterodyne& other) const;
  // Makes this oscillator's phase the mirror of other's (after other ran a fused block).
  void FollowMirror(const Heterodyne& other) { phase_ = -other.phase_; }
  // Takes over other's phase, so an oscillator set up anew in place of other continues its output.
  void ContinueFrom(const Heterodyne& other) { phase_ = other.phase_; }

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

  // Samples between re-synchronisations of the rotating oscillator to cos/sin of the phase. Each
  // rotation adds about one rounding error (1e-16), so a run of 64 stays far inside 1e-12.
  static constexpr size_t kResync = 64;

  double sampleRate_;
  double freq_ = 0;                      // Hz
  double phase_ = 0;                     // radians
  double phaseStep_ = 0;                 // radians per sample
  std::complex<double> rotation_{1, 0};  // exp(i phaseStep_)
};

template <typename Visit>
void Heterodyne::ForEach(std::span<std::complex<double>> block, Visit&& visit) {
  double phase = phase_;
  const double step = phaseStep_;
  const double rotRe = rotation_.real(), rotIm = rotation_.imag();
  const size_t n = block.size();
  for (size_t k = 0; k < n;) {
    double oscRe = std::cos(phase), oscIm = std::sin(phase);
    // drift = the running phase minus the phase the rotation follows: the rounding errors of
    // the per-sample additions, recovered exactly (two-sum) and applied to first order.
    double drift = 0;
    const size_t end = std::min(n, k + kResync);
    for (; k < end; ++k) {
      visit(block[k], oscRe - drift * oscIm, oscIm + drift * oscRe);
      const double nextRe = oscRe * rotRe - oscIm * rotIm;
      oscIm = oscRe * rotIm + oscIm * rotRe;
      oscRe = nextRe;
      const double sum = phase + step;
      const double back = sum - phase;
      drift -= (phase - (sum - back)) + (step - back);
      phase = sum;
    }
  }
  phase_ = std::fmod(phase, 2 * std::numbers::pi);
}

}  // namespace vesk::dsp
