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
  std::lock_guard lock(setMu_);
  set_.sampleRate = sampleRateHz;
  publish();
  fresh_ = false;
  active_ = set_;
  delay_.assign(lineLength(active_.sampleRate, active_.attack), {});
  restart(active_);
}

size_t AGC::lineLength(double rateHz, double attackMs) {
  // A line that would round to no sample keeps one.
  return static_cast<size_t>(std::max(1.0, std::round(rateHz * attackMs * 0.021)));
}

void AGC::publish() {
  set_.attack = attack_;
  set_.timeAttack = perSample(attack_, set_.sampleRate);
  set_.timeDecay = perSample(decay_, set_.sampleRate);
  set_.timeGainAlpha = perSample(5, set_.sampleRate);
  set_.timeHangTime = 0.001 * hangTime_;
  set_.timeMaxAmplitude = utils::FromDB(maxAmplitude_);
  set_.timeMinGain = utils::FromDB(minGain_);
  set_.timeMaxGain = utils::FromDB(maxGain_);
  fresh_.store(true, std::memory_order_release);
}

void AGC::restartLater() {
  ++set_.restarts;
  // Made here, so that Process only swaps it in and never allocates; it comes zeroed.
  nextLine_.assign(lineLength(set_.sampleRate, attack_), {});
  publish();
}

void AGC::restart(const params& p) {
  gain_ = 1;
  nowGain_.store(1, std::memory_order_relaxed);
  timeCurrMinGain_ = p.timeMinGain;
  timeCurrMaxGain_ = p.timeMaxGain;
  delayIndex_ = 0;
  hangTimeIndex_ = 0;
}

void AGC::Clear() {
  std::lock_guard lock(setMu_);
  ++set_.clears;
  fresh_.store(true, std::memory_order_release);
}

void AGC::Process(std::span<std::complex<double>> block) {
  if (block.empty()) return;
  if (fresh_.load(std::memory_order_relaxed) && fresh_.exchange(false, std::memory_order_acquire)) {
    std::lock_guard lock(setMu_);
    const params was = active_;
    active_ = set_;
    appliedRestarts_ = active_.restarts;
    if (active_.restarts != was.restarts) {
      delay_.swap(nextLine_);
      restart(active_);
    } else if (active_.clears != was.clears) {
      timeCurrMinGain_ = active_.timeMinGain;
      timeCurrMaxGain_ = active_.timeMaxGain;
      delayIndex_ = 0;
      hangTimeIndex_ = 0;
      std::fill(delay_.begin(), delay_.end(), std::complex<double>{});
    }
  }
  const params& p = active_;
  double peak = 0;
  for (const auto& d : delay_) peak = std::max({peak, std::abs(d.real()), std::abs(d.imag())});

  const bool enabled = p.enabled;
  const double attack = p.timeAttack, decay = p.timeDecay, alpha = p.timeGainAlpha;
  const double maxAmplitude = p.timeMaxAmplitude, minGain = p.timeMinGain, maxGain = p.timeMaxGain;
  const uint32_t hangSamples = static_cast<uint32_t>(std::min(p.sampleRate * p.timeHangTime, 4e9));
  const uint32_t length = static_cast<uint32_t>(delay_.size());
  std::complex<double>* line = delay_.data();
  double gain = gain_, currMin = timeCurrMinGain_, currMax = timeCurrMaxGain_;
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

  gain_ = gain;
  nowGain_.store(gain, std::memory_order_relaxed);
  timeCurrMinGain_ = currMin;
  timeCurrMaxGain_ = currMax;
  delayIndex_ = index;
  hangTimeIndex_ = hang;
}

void AGC::SetAttack(double ms) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(ms)) {
    logs::Errorf("AGC:SetAttack:attack %v is not finite, keeping %v", ms, attack_);
    return;
  }
  ms = Clamp(ms, 0.1, 100.0);
  if (FuzzyCompare(ms, attack_)) return;
  attack_ = ms;
  restartLater();
}

void AGC::SetDecay(double ms) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(ms)) {
    logs::Errorf("AGC:SetDecay:decay %v is not finite, keeping %v", ms, decay_);
    return;
  }
  ms = Clamp(ms, 10.0, 3000.0);
  if (FuzzyCompare(ms, decay_)) return;
  decay_ = ms;
  publish();
}

void AGC::SetEnabled(bool on) {
  std::lock_guard lock(setMu_);
  set_.enabled = on;
  publish();
}

void AGC::SetHangTime(double ms) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(ms)) {
    logs::Errorf("AGC:SetHangTime:hang time %v is not finite, keeping %v", ms, hangTime_);
    return;
  }
  ms = Clamp(ms, 1.0, 3000.0);
  if (FuzzyCompare(ms, hangTime_)) return;
  hangTime_ = ms;
  publish();
}

void AGC::SetMaxAmplitude(double db) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(db)) {
    logs::Errorf("AGC:SetMaxAmplitude:max amplitude %v is not finite, keeping %v", db,
                 maxAmplitude_);
    return;
  }
  db = Clamp(db, -100.0, 6.0);
  if (FuzzyCompare(db, maxAmplitude_)) return;
  maxAmplitude_ = db;
  publish();
}

void AGC::SetMaxGain(double db) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(db)) {
    logs::Errorf("AGC:SetMaxGain:max gain %v is not finite, keeping %v", db, maxGain_);
    return;
  }
  db = std::min(std::max(db, minGain_ + 1), 120.0);
  if (FuzzyCompare(db, maxGain_)) return;
  maxGain_ = db;
  publish();
}

void AGC::SetMinGain(double db) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(db)) {
    logs::Errorf("AGC:SetMinGain:min gain %v is not finite, keeping %v", db, minGain_);
    return;
  }
  db = db < -60 ? -60 : std::min(db, maxGain_ - 1);
  if (FuzzyCompare(db, minGain_)) return;
  minGain_ = db;
  publish();
}

void AGC::SetRxGain(double factor) {
  if (!std::isfinite(factor)) {
    logs::Errorf("AGC:SetRxGain:gain %v is not finite, keeping %v", factor, rxGain_.Load());
    return;
  }
  rxGain_.Store(factor);
}

void AGC::SetSampleRate(double rateHz) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("AGC:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz,
                 set_.sampleRate);
    return;
  }
  if (FuzzyCompare(rateHz, set_.sampleRate)) return;
  set_.sampleRate = rateHz;
  restartLater();
}

double AGC::RxGain() { return rxGain_.Load(); }

double AGC::SampleRate() {
  std::lock_guard lock(setMu_);
  return set_.sampleRate;
}

double AGC::MinGain() {
  std::lock_guard lock(setMu_);
  return minGain_;
}

double AGC::MaxGain() {
  std::lock_guard lock(setMu_);
  return maxGain_;
}

double AGC::Attack() {
  std::lock_guard lock(setMu_);
  return attack_;
}

double AGC::NowGain() {
  std::lock_guard lock(setMu_);
  // A restart not yet taken up by Process starts from gain 1.
  return set_.restarts != appliedRestarts_ ? 1 : nowGain_.load(std::memory_order_relaxed);
}

size_t AGC::DelayLength() {
  std::lock_guard lock(setMu_);
  return lineLength(set_.sampleRate, attack_);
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
