#pragma once
// NoiseBlanker: finds short impulses by comparing each sample's magnitude (the larger of |re|
// and |im|) with the average over the last 5 ms, and replaces the delayed signal around them by
// zeros. Each detection zeroes P output samples (the pulse width, at most 4096) starting about
// P/2 samples ahead of the impulse; a new detection restarts the count. A larger threshold
// (1..100) makes it more sensitive: 100 blanks at twice the average, 1 at two hundred times.
// After every rate or parameter change it warms up for 5 ms without blanking.
// A rate or parameter change builds the restarted state (sizes, zeroed buffers) in the setter,
// so Process never allocates.
// Thread-safety: none; owned by the task that runs it.

#include <complex>
#include <cstdint>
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
  bool Enabled() const { return enabled_; }
  double Threshold() const { return threshold_; }
  double PulseWidth() const { return pulseWidth_; }
  uint64_t PulseSamples() const { return state_.pulseSamples; }
  uint64_t DelaySamples() const { return state_.delaySamples; }
  uint64_t MagnitudeSamples() const { return state_.magnitudeSamples; }

 private:
  // Everything a block reads and moves on; a restart builds a fresh one.
  struct State {
    uint64_t delaySamples = 0;      // D = P / 2
    uint64_t magnitudeSamples = 0;  // N = 5 ms of samples
    uint64_t pulseSamples = 0;      // P
    double ratio = 0;               // threshold x 0.005 x N
    uint64_t delayPos = 0;
    uint64_t magnitudePos = 0;
    uint64_t counter = 0;    // samples still to blank
    double accumulator = 0;  // sum of magnitudes
    uint64_t warmup = 0;
    std::vector<std::complex<double>> delay;  // D + 1
    std::vector<double> magnitudes;           // N + 1
  };

  // A fresh state for the current rate and parameters.
  void restart();

  double sampleRate_;
  double threshold_;
  double pulseWidth_;  // us
  bool enabled_;
  State state_;
};

}  // namespace vesk::dsp::filters
