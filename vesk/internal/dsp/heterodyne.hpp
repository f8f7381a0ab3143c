#pragma once
// Heterodyne: a complex oscillator that shifts a block in frequency. SetFrequency(f) moves a
// signal at +f Hz to 0 Hz; the phase carries over between blocks and across frequency changes,
// so the output stays continuous.
// Sample k of a block is multiplied by exp(i (phase + k step)), the phase and the sample count
// taken exactly (as an unevaluated sum of two doubles), so the output is within rounding
// (about 1e-15) of evaluating cos and sin of the exact phase per sample, whatever the block
// length and however a stream is cut into blocks. The samples run in chunks of kChunk: each
// chunk's first oscillator value is cos/sin of its exact phase, the others that value times
// exp(i j step), j < kChunk, from a table made when the step changes. No value depends on the
// previous one, so the samples of a chunk are independent of each other and run several at a
// time where the processor has vector instructions (AVX2 and FMA, chosen when the program
// runs, see vector_kernels.hpp). After each block the phase is
// reduced modulo 2 pi (keeping its sign), with 2 pi to twice a double's precision, so a stream
// cut into blocks gathers only the rounding of the stored phase, once per block.
// Thread-safety: none; its owner calls it under the owner's lock.

#include <algorithm>
#include <array>
#include <complex>
#include <span>

#include "vesk/internal/dsp/vector_kernels.hpp"

namespace vesk::dsp {

class Heterodyne {
 public:
  // Frequency, phase and step 0.
  explicit Heterodyne(double sampleRateHz);

  void Process(std::span<std::complex<double>> block);
  // The same shift of in written to out, which holds at least in.size() samples (out may be in).
  void Process(std::span<const std::complex<double>> in, std::span<std::complex<double>> out);
  // The same shift written in single precision, for a float consumer: each output is the double
  // one rounded to float.
  void Process(std::span<const std::complex<double>> in, std::span<std::complex<float>> out);
  // The same shift of a single-precision block, formed in double: each output is the double
  // shift of the input, rounded to float.
  void Process(std::span<const std::complex<float>> in, std::span<std::complex<float>> out);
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
  // Samples per chunk: a power of two, so that its multiples of the step are exact. Each chunk
  // costs one cos/sin; the table holds one value per sample of a chunk.
  static constexpr size_t kChunk = 128;

  void updateStep();
  // in shifted into y's interleaved re/im pairs (In and Out are double or float).
  template <typename In, typename Out>
  void mixInto(std::span<const std::complex<In>> in, Out* y);
  // The kChunk oscillator values from sample `offset` of the block on.
  void oscillators(size_t offset, std::complex<double>* out) const;
  // The phase after n more samples, reduced.
  void advance(size_t n);

  double sampleRate_;
  double freq_ = 0;                                 // Hz
  double phase_ = 0;                                // radians
  double phaseStep_ = 0;                            // radians per sample
  std::array<std::complex<double>, kChunk> table_;  // exp(i j phaseStep_)
};

template <typename Visit>
void Heterodyne::ForEach(std::span<std::complex<double>> block, Visit&& visit) {
  std::array<std::complex<double>, kChunk> osc;
  const size_t n = block.size();
  for (size_t k = 0; k < n; k += kChunk) {
    oscillators(k, osc.data());
    const size_t m = std::min(kChunk, n - k);
    for (size_t j = 0; j < m; ++j) visit(block[k + j], osc[j].real(), osc[j].imag());
  }
  advance(n);
}

}  // namespace vesk::dsp
