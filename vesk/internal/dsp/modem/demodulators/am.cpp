/*
 * Rotates each sample by a tracked phase, feeds the remaining angle back into frequency and phase,
 * and passes the real part through the DC blocker and, when enabled, the squelch gain. Loop,
 * filter and gain state carry over between blocks, so one instance must see one stream in order.
 */
#include "vesk/internal/dsp/modem/demodulators/am.hpp"

#include <cmath>
#include <numbers>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::demodulators {

AM::AM(const Params& params) : squelch_("AM", 1) {
  dcBlock_.SetSampleRate(48000);
  dcBlock_.SetTau(50);
  // Needed here because SetMinSampleRate returns early for 48000 or a refused rate, which would
  // leave both gains at 0.
  gains();
  SetMinSampleRate(params.LowestSampleRate);
  squelch_.SetEnabled(params.SquelchEnabled);
  squelch_.SetThreshold(params.SquelchThreshold);
}

void AM::gains() {
  alpha_ = 376.9911184307752 / sampleRate_;  // 2 pi 60 Hz
  beta_ = 0.6 * alpha_ * alpha_;
}

void AM::Demodulate(Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("AM:Demodulate:nil signal");
    return;
  }
  const double target = squelch_.Target(rmsPower(*signal));
  const bool enabled = squelch_.Enabled();
  double phase = phase_, freq = freq_;
  for (auto& s : *signal) {
    double re = s.real(), im = s.imag();
    // A NaN would otherwise spread into the loop and filter state.
    if (!std::isfinite(re) || !std::isfinite(im)) re = im = 0;
    const double sn = std::sin(phase), cs = std::cos(phase);
    const double x = cs * re - sn * im;
    const double y = sn * re + cs * im;
    const double err = utils::Atan2(y, x);
    freq = utils::Clamp(freq + beta_ * err, -1000.0, 1000.0);
    // The error is added, so angle 0 is unstable and the loop settles at pi: an angle just below
    // pi is pushed up, one just above reads negative and is pushed back.
    phase += alpha_ * err + freq;
    std::complex<double> out = dcBlock_.ProcessOne(x, x);
    if (enabled) out *= squelch_.Step(target);
    s = out;
  }
  phase_ = std::fmod(phase, 2 * std::numbers::pi);
  freq_ = freq;
}

void AM::SetMinSampleRate(double hz) {
  if (!std::isfinite(hz) || hz <= 0) {
    logs::Errorf("AM:SetMinSampleRate:sample rate %v is not usable, keeping %v", hz, sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(hz, sampleRate_)) return;
  sampleRate_ = hz;
  dcBlock_.SetSampleRate(hz);
  gains();
}

std::unique_ptr<Demodulator> NewDemodulatorAM(const Params& params) {
  return std::make_unique<AM>(params);
}

}  // namespace vesk::dsp::modem::demodulators
