#pragma once
// For tests: looks inside a ModemsManager through what it shows. The parameter sets and the
// modulator's mode number while no task modulates, the current demodulator or modulator while
// no task serves its inbox (what was posted has then already run).

#include "vesk/internal/device/streams/modem.hpp"

namespace vesk::device::streams {

class ModemsProbe {
 public:
  static dsp::modem::Params ParamsOf(const ModemsManager& m) { return m.Parameters(); }
  // The mode number the current modulator answers.
  static dsp::modem::ModulationType ModulatorModeOf(const ModemsManager& m) {
    return m.Modulator().Current().Modulation();
  }
  template <typename F>
  static void WithDemodulator(const ModemsManager& m, F&& f) {
    f(m.Demodulator().Current());
  }
  template <typename F>
  static void WithModulator(const ModemsManager& m, F&& f) {
    f(m.Modulator().Current());
  }
};

}  // namespace vesk::device::streams
