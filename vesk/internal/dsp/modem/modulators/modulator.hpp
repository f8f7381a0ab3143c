#pragma once
// The interface every modulator implements: transmit audio (mono in the real part) in, complex
// baseband out, in place on pieces of 200 samples at the channel's lowest rate. Each ignores the
// setters its mode has no use for.
// Thread-safety: none; a modulator is built by its modem manager's setters and then used only by
// the task that modulates.

#include <complex>
#include <cstdint>
#include <span>

namespace vesk::dsp::modem::modulators {

using ModulationType = int64_t;

class Modulator {
 public:
  virtual ~Modulator() = default;
  virtual void Modulate(std::span<std::complex<double>> piece) = 0;
  virtual ModulationType Modulation() const = 0;
  virtual void SetBandwidth(double) {}
  virtual void SetDeviation(double) {}
  virtual void SetFc(double) {}
  virtual void SetFcs(double, double) {}
  virtual void SetIndexModulation(double) {}
  virtual void SetOffset(double) {}
  virtual void SetTaps(double) {}
};

// Every band-pass of the modulators works on pieces of this many samples.
inline constexpr int64_t kPieceLength = 200;

}  // namespace vesk::dsp::modem::modulators
