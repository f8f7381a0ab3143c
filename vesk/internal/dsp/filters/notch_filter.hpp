#pragma once
// NotchFilters: up to eight narrow notches at absolute radio frequencies (Hz). The receiver's
// tuned (DDS) frequency is passed in with SetDDS, so the notches stay on their radio frequencies
// when the receiver is retuned; a notch whose relative frequency leaves +-rate/2 stops working
// until it comes back. A master switch runs or bypasses all of them.
// The setters design the notches (coefficients, oscillator steps) on a copy of the set and put
// it in place of the running one, each notch keeping its running state (oscillator phases, DC
// memory).
// Thread-safety: none; owned by the task that runs it.

#include <array>
#include <complex>
#include <cstdint>
#include <span>

#include "vesk/internal/dsp/filters/notch.hpp"

namespace vesk::dsp::filters {

class NotchFilters {
 public:
  static constexpr int64_t kCount = 8;

  // All frequencies 0, 48000 Hz, DDS 0, master switch off.
  NotchFilters();

  // Runs the notches in index order over the block in place while the master switch is on.
  void Process(std::span<std::complex<double>> block);

  // index 0..7; frequency is absolute (Hz); width limited to 10..10000 Hz. Refused values are
  // logged at ERROR and change nothing.
  void SetParam(int64_t index, bool enabled, double freqHz, double widthHz);
  void SetEnable(bool on);
  // Refused (ERROR) when not finite or not above 0; a different (fuzzy) rate re-tunes every
  // notch that was ever set.
  void SetSampleRate(double rateHz);
  // Refused (ERROR) when not finite; a different (fuzzy) value moves every notch's relative
  // frequency.
  void SetDDS(double freqHz);

  // For tests and diagnostics: a copy of notch i (0..7).
  Notch NotchAt(int64_t index) const { return set_.notches.at(static_cast<size_t>(index)); }
  bool Enabled() const { return set_.enable; }

 private:
  // Every notch and the master switch.
  struct design {
    std::array<Notch, kCount> notches;
    bool enable = false;
  };
  // Puts set_ in place of the running set, each notch continuing its running state.
  void takeUp();

  design set_;
  std::array<double, kCount> freq_{};  // absolute, Hz
  double sampleRate_ = 48000;
  double dds_ = 0;
  design active_;
};

}  // namespace vesk::dsp::filters
