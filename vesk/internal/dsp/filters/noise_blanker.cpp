#include "vesk/internal/dsp/filters/noise_blanker.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {

namespace {
constexpr double kMinThreshold = 1, kMaxThreshold = 100;
constexpr double kMinPulseUs = 1, kMaxPulseUs = 300;
}  // namespace

NoiseBlanker::NoiseBlanker(double rateHz, double threshold, double pulseWidthUs, bool enabled)
    : sampleRate_(rateHz), threshold_(threshold), pulseWidth_(pulseWidthUs), enabled_(enabled) {
  std::lock_guard lock(mu_);
  init();
}

void NoiseBlanker::init() {
  magnitudeSamples_ = static_cast<uint64_t>(sampleRate_ * 0.005);
  const double pulse = std::floor(pulseWidth_ * 1e-6 * sampleRate_);
  pulseSamples_ = static_cast<uint64_t>(utils::Clamp(pulse, 1.0, 4096.0));
  delaySamples_ = pulseSamples_ / 2;
  ratio_ = threshold_ * 0.005 * static_cast<double>(magnitudeSamples_);
  delayPos_ = magnitudePos_ = counter_ = 0;
  accumulator_ = 0;
  warmup_ = magnitudeSamples_;
  magnitudes_.assign(magnitudeSamples_ + 1, 0.0);
  delay_.assign(delaySamples_ + 1, {});
}

void NoiseBlanker::Process(std::span<std::complex<double>> block) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  const uint64_t magLast = magnitudeSamples_, delayLast = delaySamples_, pulse = pulseSamples_;
  const double ratio = ratio_;
  double acc = accumulator_;
  uint64_t magPos = magnitudePos_, delayPos = delayPos_, counter = counter_, warmup = warmup_;
  double* mags = magnitudes_.data();
  std::complex<double>* delay = delay_.data();
  for (auto& x : block) {
    const double m = utils::MaxAbs(x.real(), x.imag());
    acc += m - mags[magPos];
    mags[magPos] = m;
    magPos = magPos == magLast ? 0 : magPos + 1;
    const std::complex<double> y = delay[delayPos];
    delay[delayPos] = x;
    delayPos = delayPos == delayLast ? 0 : delayPos + 1;
    if (warmup > 0) {
      --warmup;
      x = y;
      continue;
    }
    if (acc < m * ratio) counter = pulse;
    if (counter > 0) {
      --counter;
      x = {};
    } else {
      x = y;
    }
  }
  accumulator_ = acc;
  magnitudePos_ = magPos;
  delayPos_ = delayPos;
  counter_ = counter;
  warmup_ = warmup;
}

void NoiseBlanker::SetEnable(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
}

void NoiseBlanker::SetSampleRate(double rateHz) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("NoiseBlanker:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz,
                 sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  init();
}

void NoiseBlanker::SetParams(double threshold, double pulseWidthUs) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(threshold) || !std::isfinite(pulseWidthUs)) {
    logs::Errorf(
        "NoiseBlanker:SetParams:threshold %v and pulse width %v must be finite, keeping %v and %v",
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
  if (utils::FuzzyCompare(t, threshold_) && utils::FuzzyCompare(p, pulseWidth_)) return;
  threshold_ = t;
  pulseWidth_ = p;
  init();
}

bool NoiseBlanker::Enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}
double NoiseBlanker::Threshold() {
  std::lock_guard lock(mu_);
  return threshold_;
}
double NoiseBlanker::PulseWidth() {
  std::lock_guard lock(mu_);
  return pulseWidth_;
}
uint64_t NoiseBlanker::PulseSamples() {
  std::lock_guard lock(mu_);
  return pulseSamples_;
}
uint64_t NoiseBlanker::DelaySamples() {
  std::lock_guard lock(mu_);
  return delaySamples_;
}
uint64_t NoiseBlanker::MagnitudeSamples() {
  std::lock_guard lock(mu_);
  return magnitudeSamples_;
}

}  // namespace vesk::dsp::filters
