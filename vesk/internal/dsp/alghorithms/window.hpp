#pragma once
// Window: a table of window coefficients of one shape and length, applied by multiplication to
// a block of complex or real samples. Each shape is divided by its gain compensation (in dB), so
// the filter designs built on it keep their level; every user in the system asks for type 9
// (Blackman-Nuttall).
// Thread-safety: read-only after construction; may be shared.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::dsp::alghorithms {

// The shapes, as the numbers the callers pass.
enum class WindowType : int {
  Rectangular = 0,
  Sine = 1,
  Sinc = 2,  // sin x / x over x in [-1, 1] radians
  Triangular = 3,
  Hann = 4,
  Hamming = 5,
  Blackman = 6,
  BlackmanHarris = 7,
  Nuttall = 8,
  BlackmanNuttall = 9,
  FlatTop = 10,
  Gaussian03 = 11,  // sigma 0.3
  Gaussian05 = 12,  // sigma 0.5
  Gaussian12 = 13,  // sigma 1.2
};

class Window {
 public:
  // A type outside 0..13 is a programming error ("unknown function: %d").
  Window(WindowType type, int64_t length);

  // Multiplies both parts of each sample by the coefficient of the same index. A block of
  // another length is left unchanged and logged at WARN.
  void Process(std::span<std::complex<double>> samples) const;
  // The same for samples read from elsewhere: in's samples, which are those of indexes at,
  // at + 1, ..., go windowed into out from at on, so a reader of a ring windows its runs on the
  // way out instead of copying them first; into single precision for a single-precision
  // transform. A run that does not fit the window is a programming error.
  void ProcessInto(std::span<const std::complex<double>> in, size_t at,
                   std::span<std::complex<double>> out) const;
  void ProcessInto(std::span<const std::complex<double>> in, size_t at,
                   std::span<std::complex<float>> out) const;
  // The same of a single-precision run, each product formed in double and rounded once.
  void ProcessInto(std::span<const std::complex<float>> in, size_t at,
                   std::span<std::complex<float>> out) const;
  // The same for real values; a length mismatch is silently ignored.
  void ProcessF(std::span<double> values) const;

  WindowType Type() const { return function_; }
  const std::vector<double>& Data() const { return data_; }

 private:
  void calc();

  WindowType function_;
  std::vector<double> data_;
};

}  // namespace vesk::dsp::alghorithms
