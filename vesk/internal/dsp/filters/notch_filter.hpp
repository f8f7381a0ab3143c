#pragma once
// NotchFilters: up to eight narrow notches at absolute radio frequencies (Hz). The receiver's
// tuned (DDS) frequency is passed in with SetDDS, so the notches stay on their radio frequencies
// when the receiver is retuned; a notch whose relative frequency leaves +-rate/2 stops working
// until it comes back. A master switch runs or bypasses all of them.
// Thread-safety: Process runs on one task at a time and takes no lock per block; every other
// method may be called from any task. The setters design the notches (coefficients, oscillator
// steps) on their own copies under their own lock and hand the whole set over with the master
// switch; Process takes the newest set up at the start of its next block, one short lock per
// change, and each notch keeps its running state (oscillator phases, DC memory). So a block
// runs on one consistent set, changes arrive whole and in order, and a setter never stalls the
// samples. The getters answer what was set.

#include <array>
#include <complex>
#include <cstdint>
#include <mutex>
#include <span>

#include "vesk/internal/dsp/filters/notch.hpp"
#include "vesk/internal/dsp/setting.hpp"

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
  // What the setters hand to Process: every notch as designed and the master switch.
  struct design {
    std::array<Notch, kCount> notches;
    bool enable = false;
  };
  // Hands set_ over to Process, which takes it up with each notch continuing its running
  // state; needs setMu_.
  void hand();

  std::mutex setMu_;  // guards: set_, freq_, sampleRate_, dds_; held while designing
  design set_;
  std::array<double, kCount> freq_{};  // absolute, Hz
  double sampleRate_ = 48000;
  double dds_ = 0;

  Handover<design> handover_;

  design active_;  // Process's own
};

}  // namespace vesk::dsp::filters
