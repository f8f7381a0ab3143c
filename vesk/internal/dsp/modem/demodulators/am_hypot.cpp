/*
 * Replaces each sample with its DC-blocked magnitude, scaled by the squelch gain when that is on.
 * Magnitude ignores phase, so there is no carrier loop to lock; only the filter and the squelch
 * carry signal state between blocks.
 */
#include "vesk/internal/dsp/modem/demodulators/am_hypot.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::demodulators {

AMHypot::AMHypot(const Params& params) : squelch_("AMHypot", 0) {
  // Set directly, since SetMinSampleRate skips a rate equal to the initial 48000.
  dcBlock_.SetSampleRate(48000);
  dcBlock_.SetTau(50);
  SetMinSampleRate(params.LowestSampleRate);
  squelch_.SetEnabled(params.SquelchEnabled);
  squelch_.SetThreshold(params.SquelchThreshold);
}

void AMHypot::Demodulate(Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("AMHypot:Demodulate:nil signal");
    return;
  }
  // Measured before the loop overwrites the samples; the squelch state follows the level even
  // while disabled.
  const double target = squelch_.Target(rmsPower(*signal));
  const bool enabled = squelch_.Enabled();
  for (auto& s : *signal) {
    double re = s.real(), im = s.imag();
    // One NaN would otherwise linger in the filter.
    if (!std::isfinite(re) || !std::isfinite(im)) re = im = 0;
    const double e = std::hypot(re, im);
    std::complex<double> y = dcBlock_.ProcessOne(e, e);
    if (enabled) y *= squelch_.Step(target);
    s = y;
  }
}

void AMHypot::SetMinSampleRate(double hz) {
  if (!std::isfinite(hz) || hz <= 0) {
    logs::Errorf("AMHypot:SetMinSampleRate:sample rate %v is not usable, keeping %v", hz,
                 sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(hz, sampleRate_)) return;
  sampleRate_ = hz;
  dcBlock_.SetSampleRate(hz);
}

std::unique_ptr<Demodulator> NewDemodulatorAMHypot(const Params& params) {
  return std::make_unique<AMHypot>(params);
}

}  // namespace vesk::dsp::modem::demodulators
