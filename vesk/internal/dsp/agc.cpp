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

AGC::AGC(double sampleRateHz) : sampleRate_(sampleRateHz) {
  std::lock_guard lock(mu_);
  init();
}

void AGC::init() {
  nowGain_ = 1;
  timeAttack_ = perSample(attack_, sampleRate_);
  timeDecay_ = perSample(decay_, sampleRate_);
  timeGainAlpha_ = perSample(5, sampleRate_);
  timeHangTime_ = 0.001 * hangTime_;
  // A line that would round to no sample keeps one.
  const double length = std::max(1.0, std::round(sampleRate_ * attack_ * 0.021));
  delay_.assign(static_cast<size_t>(length), {});
  timeCurrMinGain_ = timeMinGain_;
  timeCurrMaxGain_ = timeMaxGain_;
  delayIndex_ = 0;
  hangTimeIndex_ = 0;
}

void AGC::Clear() {
  std::lock_guard lock(mu_);
  timeCurrMinGain_ = timeMinGain_;
  timeCurrMaxGain_ = timeMaxGain_;
  delayIndex_ = 0;
  hangTimeIndex_ = 0;
  std::fill(delay_.begin(), delay_.end(), std::complex<double>{});
}

void AGC::Process(std::span<std::complex<double>> block) {
  if (block.empty()) return;
  std::lock_guard lock(mu_);
  double peak = 0;
  for (const auto& d : delay_) peak = std::max({peak, std::abs(d.real()), std::abs(d.imag())});

  const bool enabled = enabled_;
  const double attack = timeAttack_, decay = timeDecay_, alpha = timeGainAlpha_;
  const double maxAmplitude = timeMaxAmplitude_, minGain = timeMinGain_, maxGain = timeMaxGain_;
  const uint32_t hangSamples = static_cast<uint32_t>(std::min(sampleRate_ * timeHangTime_, 4e9));
  const uint32_t length = static_cast<uint32_t>(delay_.size());
  std::complex<double>* line = delay_.data();
  double gain = nowGain_, currMin = timeCurrMinGain_, currMax = timeCurrMaxGain_;
  uint32_t index = delayIndex_, hang = hangTimeIndex_;

  for (auto& x : block) {
    line[index] = x;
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
      hang = 0;
      gain = attack * target + (1 - attack) * gain;
    }
    currMin = (1 - alpha) * currMin + alpha * minGain;
    currMax = (1 - alpha) * currMax + alpha * maxGain;
    const std::complex<double> out = line[index];
    x = {out.real() * gain, out.imag() * gain};
  }

  nowGain_ = gain;
  timeCurrMinGain_ = currMin;
  timeCurrMaxGain_ = currMax;
  delayIndex_ = index;
  hangTimeIndex_ = hang;
}

void AGC::SetAttack(double ms) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(ms)) {
    logs::Errorf("AGC:SetAttack:attack %v is not finite, keeping %v", ms, attack_);
    return;
  }
  ms = Clamp(ms, 0.1, 100.0);
  if (FuzzyCompare(ms, attack_)) return;
  attack_ = ms;
  init();
}

void AGC::SetDecay(double ms) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(ms)) {
    logs::Errorf("AGC:SetDecay:decay %v is not finite, keeping %v", ms, decay_);
    return;
  }
  ms = Clamp(ms, 10.0, 3000.0);
  if (FuzzyCompare(ms, decay_)) return;
  decay_ = ms;
  timeDecay_ = perSample(decay_, sampleRate_);
}

void AGC::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
}

void AGC::SetHangTime(double ms) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(ms)) {
    logs::Errorf("AGC:SetHangTime:hang time %v is not finite, keeping %v", ms, hangTime_);
    return;
  }
  ms = Clamp(ms, 1.0, 3000.0);
  if (FuzzyCompare(ms, hangTime_)) return;
  hangTime_ = ms;
  timeHangTime_ = 0.001 * hangTime_;
}

void AGC::SetMaxAmplitude(double db) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(db)) {
    logs::Errorf("AGC:SetMaxAmplitude:max amplitude %v is not finite, keeping %v", db,
                 maxAmplitude_);
    return;
  }
  db = Clamp(db, -100.0, 6.0);
  if (FuzzyCompare(db, maxAmplitude_)) return;
  maxAmplitude_ = db;
  timeMaxAmplitude_ = utils::FromDB(maxAmplitude_);
}

void AGC::SetMaxGain(double db) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(db)) {
    logs::Errorf("AGC:SetMaxGain:max gain %v is not finite, keeping %v", db, maxGain_);
    return;
  }
  db = std::min(std::max(db, minGain_ + 1), 120.0);
  if (FuzzyCompare(db, maxGain_)) return;
  maxGain_ = db;
  timeMaxGain_ = utils::FromDB(maxGain_);
}

void AGC::SetMinGain(double db) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(db)) {
    logs::Errorf("AGC:SetMinGain:min gain %v is not finite, keeping %v", db, minGain_);
    return;
  }
  db = db < -60 ? -60 : std::min(db, maxGain_ - 1);
  if (FuzzyCompare(db, minGain_)) return;
  minGain_ = db;
  timeMinGain_ = utils::FromDB(minGain_);
}

void AGC::SetRxGain(double factor) {
  if (!std::isfinite(factor)) {
    logs::Errorf("AGC:SetRxGain:gain %v is not finite, keeping %v", factor, rxGain_.Load());
    return;
  }
  rxGain_.Store(factor);
}

void AGC::SetSampleRate(double rateHz) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("AGC:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz, sampleRate_);
    return;
  }
  if (FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  init();
}

double AGC::RxGain() { return rxGain_.Load(); }

double AGC::SampleRate() {
  std::lock_guard lock(mu_);
  return sampleRate_;
}

double AGC::MinGain() {
  std::lock_guard lock(mu_);
  return minGain_;
}

double AGC::MaxGain() {
  std::lock_guard lock(mu_);
  return maxGain_;
}

double AGC::Attack() {
  std::lock_guard lock(mu_);
  return attack_;
}

double AGC::NowGain() {
  std::lock_guard lock(mu_);
  return nowGain_;
}

size_t AGC::DelayLength() {
  std::lock_guard lock(mu_);
  return delay_.size();
}

std::array<std::unique_ptr<AGC>, 2> CreateDefaultAgc() {
  std::array<std::unique_ptr<AGC>, 2> pair;
  for (auto& agc : pair) {
    agc = std::make_unique<AGC>(48000);
    agc->SetMinGain(-40);
    agc->SetMaxGain(120);
  }
  return pair;
}

}  // namespace vesk::dsp
