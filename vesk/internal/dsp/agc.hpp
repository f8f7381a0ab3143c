#pragma once
// Automatic gain control with a look-ahead delay line (21 x the attack time), attack, hang and
// decay, and gain limits in dB. The output is the input delayed by the line, so the gain is
// already lowered when a strong signal reaches the output. With regulation off the gain settles
// at the maximum gain, a fixed manual gain.
// Times are in ms, levels in dB relative to a full-scale amplitude of 1.0, rates in Hz.
// The AGC is a plain block owned by one chain: no method may run beside another. A setter takes
// effect at once; one that restarts the regulation (attack, rate) makes the new delay line
// there, so Process never allocates. GainControl is how the other tasks drive a chain's AGC:
// the user's commands and the receive gain factor, which the sample extractors apply.

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vesk::dsp {

// What the user's AGC commands drive and the extractors read the receive gain from.
class GainControl {
 public:
  virtual ~GainControl() = default;
  virtual void Clear() = 0;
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

class AGC {
 public:
  // Disabled; attack 1 ms, decay 800 ms, hang 800 ms, gains -20..120 dB, target 0 dB.
  explicit AGC(double sampleRateHz);
  AGC(const AGC&) = delete;
  AGC& operator=(const AGC&) = delete;

  // Smoothed limits back to the set ones, delay line zeroed; the current gain is kept.
  void Clear();
  void Process(std::span<std::complex<double>> block);

  // The setters limit their value (attack 0.1..100 ms, decay 10..3000 ms, hang 1..3000 ms,
  // target -100..6 dB, max gain minGain + 1..120 dB, min gain -60..maxGain - 1 dB) and change
  // nothing when it equals (fuzzy) the stored one. A value that is not finite, or a rate not
  // above 0, is refused with an ERROR line. Gain limit changes reach the gain through a 5 ms
  // smoothing, never as a jump.
  void SetAttack(double ms);
  void SetDecay(double ms);
  void SetEnabled(bool on);
  void SetHangTime(double ms);
  void SetMaxAmplitude(double db);
  void SetMaxGain(double db);
  void SetMinGain(double db);
  void SetSampleRate(double rateHz);

  double SampleRate() const { return p_.sampleRate; }

  // For tests and diagnostics.
  double MinGain() const { return minGain_; }
  double MaxGain() const { return maxGain_; }
  double Attack() const { return attack_; }
  double NowGain() const { return gain_; }
  size_t DelayLength() const { return delay_.size(); }

 private:
  // The set values' per-sample forms, which Process runs on.
  struct params {
    bool enabled = false;
    double sampleRate = 0;
    double timeAttack = 0;
    double timeDecay = 0;
    double timeGainAlpha = 0;
    double timeHangTime = 0.8;  // s
    double timeMaxAmplitude = 1;
    double timeMinGain = 0.1;
    double timeMaxGain = 1e6;
  };
  // Recomputes p_ from the set values.
  void derive();
  // Regulation from the start for p_: gain 1, a fresh zeroed line, limits as set.
  void restart();
  static size_t lineLength(double rateHz, double attackMs);

  double attack_ = 1;
  double decay_ = 800;
  double maxGain_ = 120;
  double minGain_ = -20;
  double maxAmplitude_ = 0;
  double hangTime_ = 800;
  params p_;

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
