#pragma once
// SmoothFront: the fade-in of a transmit signal: hangTime ms of silence, then an exponential
// rise toward full volume with a time constant of tau ms; once at full volume it stays
// transparent until Reset.
// Thread-safety: none; owned by its modulator.

#include <complex>
#include <cstdint>
#include <span>

namespace vesk::dsp::smoother {

class SmoothFront {
 public:
  // tau 10 ms, hang time 50 ms, volume 0 rising to 1.
  explicit SmoothFront(double sampleRateHz);

  void Process(std::span<std::complex<double>> block);
  void SetHangTime(double ms);
  void SetTau(double ms);
  // An equal (fuzzy) rate does nothing.
  void SetSampleRate(double rateHz);
  void Reset();

  bool InProcess() const { return inProcess_; }
  double CurrentVolume() const { return currentVolume_; }
  int64_t CntMax() const { return cntMax_; }

 private:
  double alpha_, invAlpha_;
  double tau_ = 10;       // ms
  double hangTime_ = 50;  // ms
  double sampleRate_;
  double currentVolume_ = 0;
  double targetVolume_ = 1;
  int64_t cnt_ = 0, cntMax_;  // samples
  bool inProcess_ = true;
};

}  // namespace vesk::dsp::smoother
