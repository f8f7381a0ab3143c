/*
 * Mutes short impulses in a complex sample stream: a running sum of magnitudes gives the reference
 * level, and a delay line holds the signal back while each sample is judged. The setters check and
 * store settings, and a real change goes through restart, which derives the lengths and swaps in a
 * zeroed state. Process carries that state from call to call, so block boundaries do not affect
 * the result.
 */
#include "vesk/internal/dsp/filters/noise_blanker.hpp"

#include <cmath>
#include <utility>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {

namespace {
constexpr double kMinThreshold = 1, kMaxThreshold = 100;
constexpr double kMinPulseUs = 1, kMaxPulseUs = 300;
}  // namespace

NoiseBlanker::NoiseBlanker(double rateHz, double threshold, double pulseWidthUs, bool enabled)
    : sampleRate_(rateHz), threshold_(threshold), pulseWidth_(pulseWidthUs), enabled_(enabled) {
  restart();
}

void NoiseBlanker::restart() {
  State s;
  s.magnitudeSamples = static_cast<uint64_t>(sampleRate_ * 0.005);
  // At 48000 Hz, 300 us gives floor(14.4) = 14 samples; 10 us gives 0, raised to 1 so that a
  // detection still zeroes something.
  const double pulse = std::floor(pulseWidth_ * 1e-6 * sampleRate_);
  s.pulseSamples = static_cast<uint64_t>(utils::Clamp(pulse, 1.0, 4096.0));
  s.delaySamples = s.pulseSamples / 2;
  s.ratio = threshold_ * 0.005 * static_cast<double>(s.magnitudeSamples);
  s.warmup = s.magnitudeSamples;
  // The extra slot lets the sum span the current sample and the N before it; N is then the last
  // index, where the position wraps.
  s.magnitudes.assign(s.magnitudeSamples + 1, 0.0);
  s.delay.assign(s.delaySamples + 1, {});
  state_ = std::move(s);
}

void NoiseBlanker::Process(std::span<std::complex<double>> block) {
  if (!enabled_) return;
  State& st = state_;
  const uint64_t magLast = st.magnitudeSamples, delayLast = st.delaySamples;
  const uint64_t pulse = st.pulseSamples;
  const double ratio = st.ratio;
  double acc = st.accumulator;
  uint64_t magPos = st.magnitudePos, delayPos = st.delayPos, counter = st.counter;
  uint64_t warmup = st.warmup;
  double* mags = st.magnitudes.data();
  std::complex<double>* delay = st.delay.data();
  for (auto& x : block) {
    const double m = utils::MaxAbs(x.real(), x.imag());
    acc += m - mags[magPos];
    mags[magPos] = m;
    magPos = magPos == magLast ? 0 : magPos + 1;
    // Reading the slot before overwriting it makes the delay D + 1 samples, the full length of the
    // ring.
    const std::complex<double> y = delay[delayPos];
    delay[delayPos] = x;
    delayPos = delayPos == delayLast ? 0 : delayPos + 1;
    if (warmup > 0) {
      --warmup;
      x = y;
      continue;
    }
    // Threshold 80 with N = 240 gives ratio 96, so a sample trips at about 240 / 96 = 2.5 times
    // the average. The strict comparison keeps pure silence (0 < 0) from tripping.
    if (acc < m * ratio) counter = pulse;
    if (counter > 0) {
      --counter;
      x = {};
    } else {
      x = y;
    }
  }
  st.accumulator = acc;
  st.magnitudePos = magPos;
  st.delayPos = delayPos;
  st.counter = counter;
  st.warmup = warmup;
}

void NoiseBlanker::SetEnable(bool on) { enabled_ = on; }

void NoiseBlanker::SetSampleRate(double rateHz) {
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("NoiseBlanker:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz,
                 sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  restart();
}

void NoiseBlanker::SetParams(double threshold, double pulseWidthUs) {
  if (!std::isfinite(threshold) || !std::isfinite(pulseWidthUs)) {
    logs::Errorf(
        "NoiseBlanker:SetParams:threshold %v and pulse width %v must be finite, keeping %v and "
        "%v",
        threshold, pulseWidthUs, threshold_, pulseWidth_);
    return;
  }
  const double t = utils::Clamp(threshold, kMinThreshold, kMaxThreshold);
  if (t != threshold) {
    logs::Errorf("NoiseBlanker:SetParams:threshold %v is out of range %v-%v, clamped to %v",
                 threshold, kMinThreshold, kMaxThreshold, t);
  }
  const double p = utils::Clamp(pulseWidthUs, kMinPulseUs, kMaxPulseUs);
  if (p != pulseWidthUs) {
    logs::Errorf("NoiseBlanker:SetParams:pulse width %v is out of range %v-%v, clamped to %v",
                 pulseWidthUs, kMinPulseUs, kMaxPulseUs, p);
  }
  // Compared after clamping, so an out-of-range value that clamps to the current setting is logged
  // but causes no restart.
  if (utils::FuzzyCompare(t, threshold_) && utils::FuzzyCompare(p, pulseWidth_)) return;
  threshold_ = t;
  pulseWidth_ = p;
  restart();
}

}  // namespace vesk::dsp::filters
