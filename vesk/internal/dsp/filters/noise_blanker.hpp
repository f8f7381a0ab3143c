#pragma once
// NoiseBlanker: finds short impulses by comparing each sample's magnitude (the larger of |re|
// and |im|) with the average over the last 5 ms, and replaces the delayed signal around them by
// zeros. Each detection zeroes P output samples (the pulse width, at most 4096) starting about
// P/2 samples ahead of the impulse; a new detection restarts the count. A larger threshold
// (1..100) makes it more sensitive: 100 blanks at twice the average, 1 at two hundred times.
// After every rate or parameter change it warms up for 5 ms without blanking.
// Thread-safe: every operation takes the blanker's lock.

#include <complex>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace vesk::dsp::filters {

class NoiseBlanker {
 public:
  // rateHz, threshold 1..100, pulse width in microseconds 1..300.
  NoiseBlanker(double rateHz, double threshold, double pulseWidthUs, bool enabled);

  // In place; nothing while disabled.
  void Process(std::span<std::complex<double>> block);

  // Stores the switch; buffers and counters stay as they are.
  void SetEnable(bool on);
  // Refused (ERROR) when not finite or not above 0; a different (fuzzy) rate restarts.
  void SetSampleRate(double rateHz);
  // Refused (ERROR) when either is not finite; each is limited (logged) to its range; a change
  // of either restarts.
  void SetParams(double threshold, double pulseWidthUs);

  // For tests and diagnostics.
  bool Enabled();
  double Threshold();
  double PulseWidth();
  uint64_t PulseSamples();
  uint64_t DelaySamples();
  uint64_t MagnitudeSamples();

 private:
  void init();  // needs mu_

  std::mutex mu_;  // guards: every field below
  double sampleRate_;
  double threshold_;
  double pulseWidth_;  // us
  bool enabled_;
  uint64_t delayPos_ = 0;
  uint64_t magnitudePos_ = 0;
  uint64_t counter_ = 0;           // samples still to blank
  uint64_t delaySamples_ = 0;      // D = P / 2
  uint64_t magnitudeSamples_ = 0;  // N = 5 ms of samples
  uint64_t pulseSamples_ = 0;      // P
  double ratio_ = 0;               // threshold x 0.005 x N
  double accumulator_ = 0;         // sum of magnitudes_
  uint64_t warmup_ = 0;
  std::vector<std::complex<double>> delay_;  // D + 1
  std::vector<double> magnitudes_;           // N + 1
};

}  // namespace vesk::dsp::filters
