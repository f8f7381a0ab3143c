/*
 * Levels a stream of complex samples by working out a wanted gain from the largest recent
 * component and moving the applied gain towards it, fast on the way down and slowly, after a wait,
 * on the way up. The setters keep limited values in user units, and derive turns them into the
 * linear and per-sample numbers Process runs on. A new attack time or rate also goes through
 * restart, since both determine the delay length. Gain, smoothed limits, ring position and wait
 * counter carry over between blocks.
 */
#include "vesk/internal/dsp/agc.hpp"

#include <algorithm>
#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp {

namespace {

using utils::Clamp;
using utils::FuzzyCompare;

// 1 - exp(-1000 / (ms x rate)): the per-sample weight of a time constant.
double perSample(double ms, double rateHz) { return 1 - std::exp(-1000 / (ms * rateHz)); }

}  // namespace

AGC::AGC(double sampleRateHz) {
  // The rate has to be in place before derive, which divides by it, and derive has to precede
  // restart, which copies the derived gain limits.
  p_.sampleRate = sampleRateHz;
  derive();
  restart();
}

size_t AGC::lineLength(double rateHz, double attackMs) {
  // A line that would round to no sample keeps one.
  return static_cast<size_t>(std::max(1.0, std::round(rateHz * attackMs * 0.021)));
}

void AGC::derive() {
  p_.timeAttack = perSample(attack_, p_.sampleRate);
  p_.timeDecay = perSample(decay_, p_.sampleRate);
  p_.timeGainAlpha = perSample(5, p_.sampleRate);
  // Seconds: 800 ms becomes 0.8, which Process multiplies by the rate, giving 38400 samples at 48
  // kHz.
  p_.timeHangTime = 0.001 * hangTime_;
  p_.timeMaxAmplitude = utils::FromDB(maxAmplitude_);
  p_.timeMinGain = utils::FromDB(minGain_);
  p_.timeMaxGain = utils::FromDB(maxGain_);
}

void AGC::restart() {
  gain_ = 1;
  delay_.assign(lineLength(p_.sampleRate, attack_), {});
  timeCurrMinGain_ = p_.timeMinGain;
  timeCurrMaxGain_ = p_.timeMaxGain;
  delayIndex_ = 0;
  hangTimeIndex_ = 0;
}

// Zeroes the line in place at its present length, whereas restart sizes it anew and returns the
// gain to 1.
void AGC::Clear() {
  timeCurrMinGain_ = p_.timeMinGain;
  timeCurrMaxGain_ = p_.timeMaxGain;
  delayIndex_ = 0;
  hangTimeIndex_ = 0;
  std::fill(delay_.begin(), delay_.end(), std::complex<double>{});
}

void AGC::Process(std::span<std::complex<double>> block) {
  if (block.empty()) return;
  const params& p = p_;
  double peak = 0;
  // Samples left by earlier blocks have yet to come out, so they count towards the peak. It is
  // taken per component: 0.5 - 0.25i counts as 0.5.
  for (const auto& d : delay_) peak = std::max({peak, std::abs(d.real()), std::abs(d.imag())});

  const bool enabled = p.enabled;
  const double attack = p.timeAttack, decay = p.timeDecay, alpha = p.timeGainAlpha;
  const double maxAmplitude = p.timeMaxAmplitude, minGain = p.timeMinGain, maxGain = p.timeMaxGain;
  // The cap keeps the cast within uint32_t and leaves room for hang to reach hangSamples + 1.
  const uint32_t hangSamples = static_cast<uint32_t>(std::min(p.sampleRate * p.timeHangTime, 4e9));
  const uint32_t length = static_cast<uint32_t>(delay_.size());
  std::complex<double>* line = delay_.data();
  double gain = gain_, currMin = timeCurrMinGain_, currMax = timeCurrMaxGain_;
  uint32_t index = delayIndex_, hang = hangTimeIndex_;

  for (auto& x : block) {
    line[index] = x;
    // The advanced index points at the oldest sample, which is read further down, so the delay is
    // length - 1 samples; a line of one returns the current input.
    index = index + 1 == length ? 0 : index + 1;
    double target = maxGain;
    if (enabled) {
      peak = std::max({peak, std::abs(x.real()), std::abs(x.imag())});
      target = Clamp(maxAmplitude / peak, currMin, currMax);  // a peak of 0 gives the upper limit
    }
    if (target >= gain) {
      // Counting stops past the hang time instead of wrapping around after 2^32 samples.
      if (hang <= hangSamples) ++hang;
      if (hang > hangSamples) gain = decay * target + (1 - decay) * gain;
    } else {
      // Any fall restarts the wait, so the gain rises only after an unbroken run of more than
      // hangSamples samples without one.
      hang = 0;
      gain = attack * target + (1 - attack) * gain;
    }
    currMin = (1 - alpha) * currMin + alpha * minGain;
    currMax = (1 - alpha) * currMax + alpha * maxGain;
    const std::complex<double> out = line[index];
    x = {out.real() * gain, out.imag() * gain};
  }

  gain_ = gain;
  timeCurrMinGain_ = currMin;
  timeCurrMaxGain_ = currMax;
  delayIndex_ = index;
  hangTimeIndex_ = hang;
}

void AGC::SetAttack(double ms) {
  if (!std::isfinite(ms)) {
    logs::Errorf("AGC:SetAttack:attack %v is not finite, keeping %v", ms, attack_);
    return;
  }
  ms = Clamp(ms, 0.1, 100.0);
  if (FuzzyCompare(ms, attack_)) return;
  attack_ = ms;
  derive();
  restart();
}

void AGC::SetDecay(double ms) {
  if (!std::isfinite(ms)) {
    logs::Errorf("AGC:SetDecay:decay %v is not finite, keeping %v", ms, decay_);
    return;
  }
  ms = Clamp(ms, 10.0, 3000.0);
  if (FuzzyCompare(ms, decay_)) return;
  decay_ = ms;
  // The decay has no part in the line length, so gain, line and hang count run on without a
  // restart.
  derive();
}

void AGC::SetEnabled(bool on) { p_.enabled = on; }

void AGC::SetHangTime(double ms) {
  if (!std::isfinite(ms)) {
    logs::Errorf("AGC:SetHangTime:hang time %v is not finite, keeping %v", ms, hangTime_);
    return;
  }
  ms = Clamp(ms, 1.0, 3000.0);
  if (FuzzyCompare(ms, hangTime_)) return;
  hangTime_ = ms;
  derive();
}

void AGC::SetMaxAmplitude(double db) {
  if (!std::isfinite(db)) {
    logs::Errorf("AGC:SetMaxAmplitude:max amplitude %v is not finite, keeping %v", db,
                 maxAmplitude_);
    return;
  }
  db = Clamp(db, -100.0, 6.0);
  if (FuzzyCompare(db, maxAmplitude_)) return;
  maxAmplitude_ = db;
  derive();
}

void AGC::SetMaxGain(double db) {
  if (!std::isfinite(db)) {
    logs::Errorf("AGC:SetMaxGain:max gain %v is not finite, keeping %v", db, maxGain_);
    return;
  }
  // Staying 1 dB above the minimum keeps the limits ordered for Clamp: with a minimum of -60, a
  // request for -70 gives -59.
  db = std::min(std::max(db, minGain_ + 1), 120.0);
  if (FuzzyCompare(db, maxGain_)) return;
  maxGain_ = db;
  derive();
}

void AGC::SetMinGain(double db) {
  if (!std::isfinite(db)) {
    logs::Errorf("AGC:SetMinGain:min gain %v is not finite, keeping %v", db, minGain_);
    return;
  }
  db = db < -60 ? -60 : std::min(db, maxGain_ - 1);
  if (FuzzyCompare(db, minGain_)) return;
  minGain_ = db;
  derive();
}

void AGC::SetSampleRate(double rateHz) {
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("AGC:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz,
                 p_.sampleRate);
    return;
  }
  if (FuzzyCompare(rateHz, p_.sampleRate)) return;
  p_.sampleRate = rateHz;
  derive();
  restart();
}

std::array<std::unique_ptr<AGC>, 2> CreateDefaultAgc() {
  std::array<std::unique_ptr<AGC>, 2> pair;
  for (auto& agc : pair) {
    agc = std::make_unique<AGC>(48000);
    // No restart follows, so the smoothed lower limit starts at the constructor's -20 dB and
    // glides to -40 as samples are processed.
    agc->SetMinGain(-40);
    agc->SetMaxGain(120);
  }
  return pair;
}

}  // namespace vesk::dsp
