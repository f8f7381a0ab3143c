#pragma once
// For tests: looks inside a ModemsManager. The parameter sets and the modulator's mode number
// from any task; the current demodulator or modulator only while no block is demodulated or
// modulated, after taking up what was handed over, as the next block would.

#include <mutex>

#include "vesk/internal/dsp/modem/modems.hpp"

namespace vesk::dsp::modem {

class ModemsProbe {
 public:
  static Params ParamsOf(const ModemsManager& m) {
    std::lock_guard lock(m.setMu_);
    return m.params_;
  }
  // The mode number the newest modulator answers.
  static ModulationType ModulatorModeOf(const ModemsManager& m) {
    std::lock_guard lock(m.setMu_);
    return m.modMode_;
  }
  template <typename F>
  static void WithDemodulator(ModemsManager& m, F&& f) {
    m.takeDemodulator();
    f(static_cast<const demodulators::Demodulator&>(*m.demodulator_));
  }
  template <typename F>
  static void WithModulator(ModemsManager& m, F&& f) {
    m.takeModulator();
    f(static_cast<const modulators::Modulator&>(*m.modulator_));
  }
};

}  // namespace vesk::dsp::modem
