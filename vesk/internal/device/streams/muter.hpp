#pragma once
// The fade of the RX/TX switcher: a Gaussian ramp of tau ms that takes a block of audio from full
// volume down to silence (VolumeDown) or back up (VolumeUp), continuing over as many blocks as the
// ramp lasts. Entry i of an n-entry ramp is exp(-(i / (n - 1))^2 / 0.0578): 1 at the start,
// about 3e-8 at the end.
// Not thread-safe: owned by the switcher and used under its lock.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace vesk::device::streams {

inline constexpr double kMinMuterTauMs = 5;
inline constexpr double kMaxMuterTauMs = 200;

class Muter {
 public:
  // tau limited to 5..200 ms; the ramp has trunc(tau x rate / 1000) entries.
  Muter(double sampleRateHz, double tauMs);

  // Scales the block by the falling ramp from where it stands; true once the ramp is complete,
  // and then every sample this call did not scale is 0.
  bool VolumeDown(std::span<std::complex<double>> block);
  // Scales the block by the rising ramp from where it stands; samples after its end stay as
  // they are.
  void VolumeUp(std::span<std::complex<double>> block);
  // Back to the start of the ramp.
  void Reset() { frontCount_ = 0; }

  size_t Length() const { return front_.size(); }
  size_t Position() const { return frontCount_; }
  double Entry(size_t i) const { return front_[i]; }

 private:
  double sampleRate_;  // Hz
  double tau_;         // ms
  size_t frontCount_ = 0;
  std::vector<double> front_;
};

Muter NewMuter(double sampleRateHz, double tauMs);

}  // namespace vesk::device::streams
