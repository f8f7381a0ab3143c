#pragma once
// One notch of NotchFilters: a DC notch moved to the notch frequency. The signal is shifted so
// that the notch frequency lies at 0 Hz, its DC is removed by a DcBlock with a -3 dB width of
// about `width` Hz (tau = 1000 / (pi x width) ms), and it is shifted back. Frequencies are
// relative to the receiver's tuned (DDS) frequency; a notch outside +-rate/2 is inactive. The
// heterodynes keep their phases between blocks.
// Thread-safety: none; NotchFilters designs its copies under its setters' lock and runs its own
// on the sample task.

#include <complex>
#include <span>

#include "vesk/internal/dsp/filters/dc_block.hpp"
#include "vesk/internal/dsp/heterodyne.hpp"

namespace vesk::dsp::filters {

class Notch {
 public:
  // A DcBlock as built, both heterodynes at 48000 Hz, frequency 0, both switches off.
  Notch();

  // Only while enabled and active.
  void Process(std::span<std::complex<double>> block);

  void SetParams(double freqHz, double widthHz, double rateHz);
  // Nothing when equal (fuzzy) to the stored frequency; else retunes and re-tests activity.
  void SetFrequency(double freqHz);
  void SetEnabled(bool on) { enabled_ = on; }
  // Takes over running's signal state (both phases, the DC memory), so a notch designed anew in
  // place of running continues its output.
  void ContinueFrom(const Notch& running);

  double Frequency() const { return freq_; }
  double Width() const { return width_; }
  double SampleRate() const { return sampleRate_; }
  bool Enabled() const { return enabled_; }
  bool Active() const { return active_; }

 private:
  DcBlock dcBlock_;
  Heterodyne forward_;
  Heterodyne backward_;
  double freq_ = 0;   // Hz, relative to the DDS frequency
  double width_ = 0;  // Hz; 0 until first set
  double sampleRate_ = 48000;
  bool enabled_ = false;  // the user's switch of this notch
  bool active_ = false;   // the frequency lies inside +-rate/2
};

}  // namespace vesk::dsp::filters
