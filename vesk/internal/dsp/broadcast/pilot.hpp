#pragma once
// The 19 kHz pilot phase-locked loop of the FM broadcast decoder: tracks the pilot's phase and
// gives the regenerated 38 kHz subcarrier sin(2 phase) per sample, with a level and a lock state
// that needs 0.4 s of pilot above the minimum level to lock and as long below half of it to
// unlock. Frequencies are in cycles per sample, phases in radians.
// Thread-safety: owned by one Decoder and its processing task.

#include <cstdint>
#include <span>

namespace vesk::dsp::broadcast {

class PilotLock {
 public:
  // f: the pilot frequency, bw: the loop's bandwidth, minSignal: the lowest pilot amplitude.
  PilotLock(double f, double bw, double minSignal);

  // Runs the loop over the multiplex baseband and writes one carrier value per sample.
  void Process(std::span<const double> baseband, std::span<double> carrier);

  bool Locked() const { return locked_; }
  double Level() const { return level_; }
  double FrequencyRad() const { return freq_; }
  int64_t LockDelay() const { return lockDelay_; }

 private:
  double minFreq_, maxFreq_, freq_;  // rad per sample
  double phase_ = 0;                 // rad
  double minSignal_;
  int64_t lockDelay_;  // samples
  int64_t lockCount_ = 0;
  bool locked_ = false;
  double level_ = 0;
  double levelRate_;
  double phasorA1_, phasorA2_, phasorB0_;
  double loopB0_, loopB1_;
  double phasorI1_ = 0, phasorI2_ = 0, phasorQ1_ = 0, phasorQ2_ = 0;
  double loopX1_ = 0;
};

}  // namespace vesk::dsp::broadcast
