#pragma once
// Automatic gain control with a look-ahead delay line (21 x the attack time), attack, hang and
// decay, and gain limits in dB. The output is the input delayed by the line, so the gain is
// already lowered when a strong signal reaches the output. With regulation off the gain settles
// at the maximum gain, a fixed manual gain. The AGC also carries the user's receive gain factor,
// which the sample extractors apply; Process does not.
// Times are in ms, levels in dB relative to a full-scale amplitude of 1.0, rates in Hz.
// Thread-safe: the setters, Clear and the getters take the settings' lock; Process never does
// per block. A setter publishes the whole new parameter set (a snapshot) and raises a flag;
// Process takes the snapshot up at the start of its next block, one lock per change, so a
// block runs on one consistent set and a setter never stalls the samples. A change that
// restarts the regulation (attack, rate) or Clear is applied by Process at that block too. The
// receive gain, which the extractors read per sample pair, is a Setting (setting.hpp).

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vesk/internal/dsp/setting.hpp"

namespace vesk::dsp {

// What the receivers, sub-receivers and the transmitter hold, and the user's AGC commands drive.
class GainControl {
 public:
  virtual ~GainControl() = default;
  virtual void Clear() = 0;
  virtual void Process(std::span<std::complex<double>> block) = 0;
  virtual double RxGain() = 0;
  virtual double SampleRate() = 0;
  virtual void SetAttack(double ms) = 0;
  virtual void SetDecay(double ms) = 0;
  virtual void SetEnabled(bool on) = 0;
  virtual void SetHangTime(double ms) = 0;
  virtual void SetMaxAmplitude(double db) = 0;
  virtual void SetMaxGain(double db) = 0;
  virtual void SetMinGain(double db) = 0;
  virtual void SetRxGain(double factor) = 0;
  virtual void SetSampleRate(double rateHz) = 0;
};

class AGC final : public GainControl {
 public:
  // Disabled; attack 1 ms, decay 800 ms, hang 800 ms, gains -20..120 dB, target 0 dB, receive
  // gain 1.
  explicit AGC(double sampleRateHz);

  // Smoothed limits back to the set ones, delay line zeroed; the current gain is kept.
  void Clear() override;
  void Process(std::span<std::complex<double>> block) override;

  // The setters limit their value (attack 0.1..100 ms, decay 10..3000 ms, hang 1..3000 ms,
  // target -100..6 dB, max gain minGain + 1..120 dB, min gain -60..maxGain - 1 dB) and change
  // nothing when it equals (fuzzy) the stored one. A value that is not finite, or a rate not
  // above 0, is refused with an ERROR line. Gain limit changes reach the gain through a 5 ms
  // smoothing, never as a jump.
  void SetAttack(double ms) override;
  void SetDecay(double ms) override;
  void SetEnabled(bool on) override;
  void SetHangTime(double ms) override;
  void SetMaxAmplitude(double db) override;
  void SetMaxGain(double db) override;
  void SetMinGain(double db) override;
  void SetRxGain(double factor) override;
  void SetSampleRate(double rateHz) override;

  double RxGain() override;
  double SampleRate() override;

  // For tests and diagnostics.
  double MinGain();
  double MaxGain();
  double Attack();
  double NowGain();
  size_t DelayLength();

 private:
  // What the setters give Process: the set values and their per-sample forms.
  struct params {
    bool enabled = false;
    double sampleRate = 0;
    double attack = 1;  // ms
    double timeAttack = 0;
    double timeDecay = 0;
    double timeGainAlpha = 0;
    double timeHangTime = 0.8;  // s
    double timeMaxAmplitude = 1;
    double timeMinGain = 0.1;
    double timeMaxGain = 1e6;
    uint64_t restarts = 0;  // counts the changes that restart the regulation
    uint64_t clears = 0;    // counts Clear calls
  };
  // Recomputes the per-sample forms of set_ and publishes it; needs setMu_.
  void publish();
  // Counts a restart, makes its line and publishes; needs setMu_.
  void restartLater();
  // Restarts the regulation state for p on a zeroed line: gain 1, limits as set.
  void restart(const params& p);
  static size_t lineLength(double rateHz, double attackMs);

  Setting<double> rxGain_{1};  // factor
  std::mutex setMu_;           // guards: the set values, set_, appliedRestarts_, nextLine_
  double attack_ = 1;
  double decay_ = 800;
  double maxGain_ = 120;
  double minGain_ = -20;
  double maxAmplitude_ = 0;
  double hangTime_ = 800;
  params set_;                    // the newest set, as published
  uint64_t appliedRestarts_ = 0;  // the restarts Process has taken up
  // The line of the newest restart, swapped in by Process; afterwards it holds the old line
  // until the next restart replaces it.
  std::vector<std::complex<double>> nextLine_;
  std::atomic<bool> fresh_{false};  // set_ changed since Process last took it
  std::atomic<double> nowGain_{1};  // the gain after the last block, for readers

  // Process's own: the set it runs on and the regulation state.
  params active_;
  double gain_ = 1;
  double timeCurrMinGain_ = 0.1;
  double timeCurrMaxGain_ = 1e6;
  uint32_t delayIndex_ = 0;
  uint32_t hangTimeIndex_ = 0;
  std::vector<std::complex<double>> delay_;
};

// The AGCs of one receiver: [0] for the main receiver, [1] for its sub-receiver; each at
// 48000 Hz with gains -40..120 dB.
std::array<std::unique_ptr<AGC>, 2> CreateDefaultAgc();

}  // namespace vesk::dsp
