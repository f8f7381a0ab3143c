#pragma once
// FastFIR: the general complex FIR filter, a windowed-sinc band-pass with arbitrary (possibly
// asymmetric) edges, run by FFT convolution with overlap-add on blocks of exactly L samples.
// Edges are normalised frequencies (Hz / sample rate, negative below the centre). The response
// is scaled to a peak of exactly 1 (0 dB) whatever the band's width. The output is delayed by
// (taps - 1) / 2 samples, the same for every band. A new band takes effect at the next block
// without a gap: the carried tail is kept.
// A filter built with a decimation d also runs ProcessDecimated, which gives what Process and
// then keeping samples 0, d, 2d, ... of the block give, but computes only the outputs it keeps:
// the filtered spectrum is folded onto N / e bins and one N / e-point inverse transform gives
// every e-th output, where e = gcd(L, d) (for a block of L = 200 d, e is d). It transforms at
// N', the smallest multiple of e with factors 2, 3 and 5 (in single precision, e times a power
// of two times 1, 3, 5 or 15) that holds L + T - 1, with the full form's response scale. Each form
// carries its own tail: a filter runs one of them, and a switch starts the other from silence.
// Given a mixer, ProcessDecimated shifts the block as it loads it into the transform's buffer, so
// the block is read once and never copied. The decimated form runs in double precision or, asked
// for, in single: float transforms (twice as fast at the receivers' sizes), fold and tail, the
// block mixed in double and rounded to float as it is loaded, and the kept outputs given in double.
// Its error is then about 1e-7 of full scale (above 130 dB below the signal, far under any
// receiver's noise) instead of 1e-15.
// A band is designed by a FirDesigner of the filter's shape, which any task may hold: the design
// (a windowed sinc, its transforms and their allocations) runs where the band is asked for, and
// the filter's own task only swaps the result in with Use.
// Thread-safety: a FastFIR has none, owned by the task that runs it; a FirDesigner is read-only
// after construction and its Design may run on any task beside the filter's.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"
#include "vesk/internal/dsp/alghorithms/window.hpp"
#include "vesk/internal/dsp/heterodyne.hpp"

namespace vesk::dsp::filters {

// The arithmetic of FastFIR's decimated form.
enum class Precision { Double, Single };

// A pass band designed for one filter shape: the responses its forms filter with.
struct FirBand {
  alghorithms::fft::Buffer full;             // N points, peak magnitude 1
  alghorithms::fft::Buffer wideDouble;       // N' points of the double decimated form, or empty
  alghorithms::fft::FloatBuffer wideSingle;  // N' points of the single decimated form, or empty
};

// Designs the bands of the filters built with the same shape.
class FirDesigner {
 public:
  FirDesigner(int64_t signalLength, int64_t taps, alghorithms::WindowType window,
              int64_t decimation = 1, Precision precision = Precision::Double);

  // The pass band low..high (low < high expected). Non-finite edges are refused with an ERROR
  // line: none.
  std::optional<FirBand> Design(double low, double high) const;

 private:
  template <typename T>
  alghorithms::fft::BasicBuffer<T> wideResponse(const alghorithms::fft::BasicFft<T>& wide,
                                                std::span<const std::complex<double>> taps,
                                                double peak) const;

  const int64_t taps_;
  const alghorithms::Window win_;
  const alghorithms::fft::Fft fft_;
  std::optional<alghorithms::fft::Fft> wideDouble_;
  std::optional<alghorithms::fft::FloatFft> wideSingle_;
};

class FastFIR {
 public:
  // signalLength L > 0 and taps T > 0; the FFT size is the smallest power of two >= L + T - 1.
  // low = high = 0 gives an all-zero response until SetBandwidth.
  // decimation: the d of ProcessDecimated (below 1 becomes 1); precision: its arithmetic.
  FastFIR(int64_t signalLength, int64_t taps, alghorithms::WindowType window, double low,
          double high, int64_t decimation = 1, Precision precision = Precision::Double);

  // Filters a block of exactly L samples in place; another length is left unchanged and logged.
  void Process(std::span<std::complex<double>> block);
  // Filters a block of exactly L samples in place and leaves outputs 0, d, 2d, ... at its front,
  // as Process followed by Decimate(block, d) would (to within 1e-12 of full scale); gives their
  // count, L / d. Another length is left unchanged, logged, and gives 0.
  size_t ProcessDecimated(std::span<std::complex<double>> block);
  // As mixer.Process(block) and then ProcessDecimated(block), with the mixer writing into the
  // transform's buffer.
  size_t ProcessDecimated(std::span<std::complex<double>> block, Heterodyne& mixer);
  // The same of a single-precision block, which the mixer shifts straight into the transform's
  // buffer, the kept outputs written to out (at least L / d places). Needs the single-precision
  // decimated form (a decimation above 1 with Precision::Single); another filter is a
  // programming error.
  size_t ProcessDecimated(std::span<const std::complex<float>> block, Heterodyne& mixer,
                          std::span<std::complex<double>> out);
  // Designs the pass band low..high (low < high expected) here and uses it. Non-finite edges are
  // refused with an ERROR line and the current response is kept.
  void SetBandwidth(double low, double high);
  // A band designed for this filter's shape (by Designer()'s like) from the next block on.
  void Use(FirBand band);
  // A designer of this filter's shape.
  FirDesigner Designer() const;
  // Zeroes the carried tail: the next block starts from silence.
  void Clear();

  int64_t SignalLength() const { return signalLength_; }
  int64_t Taps() const { return taps_; }
  int64_t FftSize() const { return fft_.Size(); }
  // N' and e of the decimated form (N' is 0 and e 1 when it is the full form and Decimate).
  int64_t DecimatedFftSize() const;
  int64_t DecimatedStep() const { return step_; }
  int64_t Decimation() const { return decimation_; }
  // Whether every transform runs the best plan the background planner will find
  // (vesk/internal/fftplans/plans.hpp), for benchmarks.
  bool Settled() const;
  // The frequency response the next block filters with, for tests and diagnostics.
  std::vector<std::complex<double>> Response() const;

 private:
  // Which form ran last; a switch clears the tail of the form being entered.
  enum class Form { Full, Decimated };
  void enter(Form form);
  // The decimated form in one precision T: the transforms of N' and N' / e, the N'-point
  // response (carrying the inverse transform's 1 / N'), the work buffers of N' and N' / e, and
  // the tail at every e-th place.
  template <typename T>
  struct folding {
    folding(int64_t wideSize, int64_t step);
    alghorithms::fft::BasicFft<T> wide;
    alghorithms::fft::BasicFft<T> folded;
    alghorithms::fft::BasicBuffer<T> coeff;
    alghorithms::fft::BasicBuffer<T> data;
    alghorithms::fft::BasicBuffer<T> sums;
    std::vector<std::complex<T>> overlap;
  };

  // mixer may be null: the block is then loaded as it is.
  void processFull(std::span<std::complex<double>> block, Heterodyne* mixer);
  size_t decimated(std::span<std::complex<double>> block, Heterodyne* mixer);
  // The kept outputs of block go to out, which may be the block.
  template <typename T, typename In>
  void fold(folding<T>& f, std::span<const In> block, Heterodyne* mixer, std::complex<double>* out);

  const int64_t signalLength_;
  const int64_t taps_;
  const int64_t decimation_;
  const int64_t step_;  // e: the decimated form computes every e-th output
  const alghorithms::WindowType window_;
  const Precision precision_;
  const FirDesigner designer_;
  const alghorithms::fft::Fft fft_;
  // The decimated form, in the precision asked for; both empty when e is 1: the decimated form
  // is then the full one followed by Decimate.
  std::optional<folding<double>> foldDouble_;
  std::optional<folding<float>> foldSingle_;

  alghorithms::fft::Buffer coeff_;             // FFT of the zero-padded taps, peak magnitude 1
  alghorithms::fft::Buffer data_;              // work buffer of N
  std::vector<std::complex<double>> overlap_;  // the tail carried to the next block
  Form form_ = Form::Full;
};

}  // namespace vesk::dsp::filters
