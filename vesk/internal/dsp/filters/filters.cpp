#include "vesk/internal/dsp/filters/filters.hpp"

#include <cmath>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {
namespace {

constexpr auto kWindow = alghorithms::WindowType::BlackmanNuttall;
constexpr int64_t kBlock = 200;
constexpr int64_t kWideTaps = 750;
constexpr int64_t kNarrowTaps = 4095;
constexpr int64_t kWfmTaps = 255;
constexpr double kNarrowBelowHz = 1000;

bool usable(double hz) { return std::isfinite(hz) && hz > 0; }

}  // namespace

std::shared_ptr<FastFIR> NewWfmFilter(double rateHz) {
  double a = rateHz;
  while (a > 384000) a /= 2;
  const int64_t block = static_cast<int64_t>(std::round(rateHz / a)) * kBlock;
  const double half = (a - 1000) / 2;
  return std::make_shared<FastFIR>(block, kWfmTaps, kWindow, -half / rateHz, half / rateHz);
}

DefaultFilters::DefaultFilters(double rateHz)
    : noiseBlanker_(48000, 80, 300, false), currentSR_(rateHz) {
  for (size_t ch = 0; ch < 2; ++ch) {
    wfm_[ch] = NewWfmFilter(rateHz);
    wide_[ch] =
        std::make_shared<FastFIR>(kBlock, kWideTaps, kWindow, -3000 / rateHz, 3000 / rateHz);
    narrow_[ch] =
        std::make_shared<FastFIR>(kBlock, kNarrowTaps, kWindow, -3000 / rateHz, 3000 / rateHz);
    active_[ch] = wide_[ch];
  }
}

std::shared_ptr<FastFIR> DefaultFilters::MainFIR() const {
  std::lock_guard lock(mu_);
  return active_[0];
}

std::shared_ptr<FastFIR> DefaultFilters::SubMainFIR() const {
  std::lock_guard lock(mu_);
  return active_[1];
}

std::shared_ptr<FastFIR> DefaultFilters::WfmFIR() const {
  std::lock_guard lock(mu_);
  return wfm_[0];
}

std::shared_ptr<FastFIR> DefaultFilters::SubWfmFIR() const {
  std::lock_guard lock(mu_);
  return wfm_[1];
}

bool DefaultFilters::NarrowActive(uint16_t channel) const {
  std::lock_guard lock(mu_);
  return active_[channel & 1] == narrow_[channel & 1];
}

void DefaultFilters::SetSampleRate(double sampleRateHz) {
  if (!usable(sampleRateHz)) {
    logs::Errorf(
        "DefaultFilters:SetSampleRate:sample rate %v is not usable, keeping the current setup",
        sampleRateHz);
    return;
  }
  noiseBlanker_.SetSampleRate(sampleRateHz);
  notchFilters_.SetSampleRate(sampleRateHz);
  // Designed outside the lock: a receive task never waits for a design.
  auto main = NewWfmFilter(sampleRateHz);
  auto sub = NewWfmFilter(sampleRateHz);
  std::lock_guard lock(mu_);
  wfm_[0] = std::move(main);
  wfm_[1] = std::move(sub);
}

void DefaultFilters::setEdge(const char* op, double edgeHz, uint16_t channel, double sampleRateHz,
                             bool high) {
  if (channel > 1) {
    logs::Errorf("DefaultFilters:%s:channel %d is out of range 0-%d", op, channel, 1);
    return;
  }
  if (!std::isfinite(edgeHz)) {
    logs::Errorf("DefaultFilters:%s:edge %v must be finite", op, edgeHz);
    return;
  }
  if (!usable(sampleRateHz)) {
    logs::Errorf("DefaultFilters:%s:sample rate %v is not usable", op, sampleRateHz);
    return;
  }
  (high ? high_ : low_)[channel] = edgeHz;
  currentSR_.Store(sampleRateHz);
  updateOffsets();
}

void DefaultFilters::SetLow(double edgeHz, uint16_t channel, double sampleRateHz) {
  setEdge("SetLow", edgeHz, channel, sampleRateHz, false);
}

void DefaultFilters::SetHigh(double edgeHz, uint16_t channel, double sampleRateHz) {
  setEdge("SetHigh", edgeHz, channel, sampleRateHz, true);
}

void DefaultFilters::SetCurrentModulationType(int64_t mode) {
  modulation_ = mode;
  updateOffsets();
}

void DefaultFilters::SetDigLOffset(double offsetHz) {
  if (!std::isfinite(offsetHz)) {
    logs::Errorf("DefaultFilters:SetDigLOffset:offset %v must be finite", offsetHz);
    return;
  }
  offsets_[0] = offsetHz;
  updateOffsets();
}

void DefaultFilters::SetDiguOffset(double offsetHz) {
  if (!std::isfinite(offsetHz)) {
    logs::Errorf("DefaultFilters:SetDiguOffset:offset %v must be finite", offsetHz);
    return;
  }
  offsets_[1] = offsetHz;
  updateOffsets();
}

void DefaultFilters::updateOffsets() {
  const double rate = currentSR_.Load();
  if (!usable(rate)) {
    logs::Errorf("DefaultFilters:updateOffsets:sample rate %v is not usable, bandwidth left as is",
                 rate);
    return;
  }
  const double offset = modulation_ == 8 ? offsets_[0] : modulation_ == 9 ? offsets_[1] : 0;
  for (size_t ch = 0; ch < 2; ++ch) {
    const auto& chosen = high_[ch] - low_[ch] < kNarrowBelowHz ? narrow_[ch] : wide_[ch];
    chosen->SetBandwidth((low_[ch] - offset) / rate, (high_[ch] - offset) / rate);
    std::lock_guard lock(mu_);
    if (active_[ch] != chosen) {
      chosen->Clear();
      active_[ch] = chosen;
    }
  }
}

}  // namespace vesk::dsp::filters
