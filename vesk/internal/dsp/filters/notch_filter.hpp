#pragma once
// NotchFilters: up to eight narrow notches at absolute radio frequencies (Hz). The receiver's
// tuned (DDS) frequency is passed in with SetDDS, so the notches stay on their radio frequencies
// when the receiver is retuned; a notch whose relative frequency leaves +-rate/2 stops working
// until it comes back. A master switch runs or bypasses all of them.
// Thread-safe: every operation takes the lock (the command task sets while the receive task
// processes).

#include <array>
#include <complex>
#include <cstdint>
#include <mutex>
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
  Notch NotchAt(int64_t index);
  bool Enabled();

 private:
  std::mutex mu_;  // guards: every field below
  std::array<Notch, kCount> filters_;
  std::array<double, kCount> freq_{};  // absolute, Hz
  double sampleRate_ = 48000;
  double dds_ = 0;
  bool enable_ = false;
};

}  // namespace vesk::dsp::filters
