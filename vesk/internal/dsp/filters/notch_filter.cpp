#include "vesk/internal/dsp/filters/notch_filter.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {

NotchFilters::NotchFilters() = default;

void NotchFilters::Process(std::span<std::complex<double>> block) {
  handover_.TakeUp([this](design& handed) {
    active_.enable = handed.enable;
    for (size_t i = 0; i < active_.notches.size(); ++i) {
      handed.notches[i].ContinueFrom(active_.notches[i]);
      active_.notches[i] = handed.notches[i];
    }
  });
  if (!active_.enable) return;
  for (auto& f : active_.notches) f.Process(block);
}

void NotchFilters::hand() {
  handover_.Edit([this](design& d) { d = set_; });
}

void NotchFilters::SetParam(int64_t index, bool enabled, double freqHz, double widthHz) {
  std::lock_guard lock(setMu_);
  if (index < 0 || index >= kCount) {
    logs::Errorf("NotchFilters:SetParam:index %d is out of range 0-%d", index, kCount - 1);
    return;
  }
  if (!std::isfinite(freqHz) || !std::isfinite(widthHz)) {
    logs::Errorf("NotchFilters:SetParam:frequency %v and width %v must be finite", freqHz, widthHz);
    return;
  }
  constexpr double kMinWidth = 10, kMaxWidth = 10000;
  const double width = utils::Clamp(widthHz, kMinWidth, kMaxWidth);
  if (width != widthHz) {
    logs::Errorf("NotchFilters:SetParam:width %v is out of range %v-%v, clamped to %v", widthHz,
                 kMinWidth, kMaxWidth, width);
  }
  const auto i = static_cast<size_t>(index);
  freq_[i] = freqHz;
  set_.notches[i].SetEnabled(enabled);
  set_.notches[i].SetParams(freqHz - dds_, width, sampleRate_);
  hand();
}

void NotchFilters::SetEnable(bool on) {
  std::lock_guard lock(setMu_);
  set_.enable = on;
  hand();
}

void NotchFilters::SetSampleRate(double rateHz) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("NotchFilters:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz,
                 sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  for (auto& f : set_.notches) {
    if (f.Width() != 0) f.SetParams(f.Frequency(), f.Width(), rateHz);
  }
  hand();
}

void NotchFilters::SetDDS(double freqHz) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(freqHz)) {
    logs::Errorf("NotchFilters:SetDDS:frequency %v must be finite, keeping %v", freqHz, dds_);
    return;
  }
  if (utils::FuzzyCompare(freqHz, dds_)) return;
  dds_ = freqHz;
  for (size_t i = 0; i < set_.notches.size(); ++i) set_.notches[i].SetFrequency(freq_[i] - dds_);
  hand();
}

Notch NotchFilters::NotchAt(int64_t index) {
  std::lock_guard lock(setMu_);
  return set_.notches.at(static_cast<size_t>(index));
}

bool NotchFilters::Enabled() {
  std::lock_guard lock(setMu_);
  return set_.enable;
}

}  // namespace vesk::dsp::filters
