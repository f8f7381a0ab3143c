#pragma once
// FastFIR: the general complex FIR filter, a windowed-sinc band-pass with arbitrary (possibly
// asymmetric) edges, run by FFT convolution with overlap-add on blocks of exactly L samples.
// Edges are normalised frequencies (Hz / sample rate, negative below the centre). The response
// is scaled to a peak of exactly 1 (0 dB) whatever the band's width. The output is delayed by
// (taps - 1) / 2 samples, the same for every band. A new band takes effect at the next block
// without a gap: the carried tail is kept.
// Thread-safe: every operation takes the filter's lock, so the command task may change the band
// while the receive task filters.

#include <complex>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"
#include "vesk/internal/dsp/alghorithms/window.hpp"

namespace vesk::dsp::filters {

class FastFIR {
 public:
  // signalLength L > 0 and taps T > 0; the FFT size is the smallest power of two >= L + T - 1.
  // low = high = 0 gives an all-zero response until SetBandwidth.
  FastFIR(int64_t signalLength, int64_t taps, alghorithms::WindowType window, double low,
          double high);

  // Filters a block of exactly L samples in place; another length is left unchanged and logged.
  void Process(std::span<std::complex<double>> block);
  // Designs the pass band low..high (low < high expected). Non-finite edges are refused with an
  // ERROR line and the current response is kept.
  void SetBandwidth(double low, double high);
  // Zeroes the carried tail: the next block starts from silence.
  void Clear();

  int64_t SignalLength() const { return signalLength_; }
  int64_t Taps() const { return taps_; }
  int64_t FftSize() const { return fft_.Size(); }
  // The current frequency response, for tests and diagnostics.
  std::vector<std::complex<double>> Response();

 private:
  const int64_t signalLength_;
  const int64_t taps_;
  const alghorithms::Window win_;
  const alghorithms::fft::Fft fft_;

  std::mutex mu_;                              // guards: coeff_, data_, overlap_
  std::vector<std::complex<double>> coeff_;    // FFT of the zero-padded taps, peak magnitude 1
  std::vector<std::complex<double>> data_;     // work buffer of N
  std::vector<std::complex<double>> overlap_;  // the tail carried to the next block
};

}  // namespace vesk::dsp::filters
