#pragma once
// The power squelch with hysteresis shared by the AM, synchronous AM and sideband demodulators:
// the block's mean power against a closing level of T - 1 dB and an opening level of T + 1 dB;
// while enabled, each sample closes 98 % of the remaining distance of the gain to its target.
// Thread-safety: none; part of its demodulator.

#include <string_view>

namespace vesk::dsp::modem::demodulators {

class PowerSquelch {
 public:
  // owner names the demodulator in log lines; threshold 0 dB.
  PowerSquelch(std::string_view owner, double nowGain);

  // Threshold in dB: not finite is logged and ignored; clamped to -150..0.
  void SetThreshold(double db);
  void SetEnabled(bool on) { enabled_ = on; }
  // Updates the state from the block's mean power; gives the target gain.
  double Target(double power);
  // One sample's gain step toward target.
  double Step(double target) {
    nowGain_ = 0.98 * target + 0.02 * nowGain_;
    return nowGain_;
  }

  bool Enabled() const { return enabled_; }
  bool Mute() const { return mute_; }
  double Threshold() const { return threshold_; }
  double NowGain() const { return nowGain_; }
  double MinLevel() const { return amplitudeMin_; }
  double MaxLevel() const { return amplitudeMax_; }

 private:
  void levels();

  std::string_view owner_;
  bool enabled_ = false;
  double threshold_ = 0;                        // dB
  double amplitudeMin_ = 0, amplitudeMax_ = 0;  // mean power
  double nowGain_;
  bool mute_ = false;
};

}  // namespace vesk::dsp::modem::demodulators
