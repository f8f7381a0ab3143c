#include "vesk/internal/dsp/filters/notch_filter.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {

NotchFilters::NotchFilters() = default;

void NotchFilters::Process(std::span<std::complex<double>> block) {
  std::lock_guard lock(mu_);
  if (!enable_) return;
  for (auto& f : filters_) f.Process(block);
}

void NotchFilters::SetParam(int64_t index, bool enabled, double freqHz, double widthHz) {
  std::lock_guard lock(mu_);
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
  filters_[i].SetEnabled(enabled);
  filters_[i].SetParams(freqHz - dds_, width, sampleRate_);
}

void NotchFilters::SetEnable(bool on) {
  std::lock_guard lock(mu_);
  enable_ = on;
}

void NotchFilters::SetSampleRate(double rateHz) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("NotchFilters:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz,
                 sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  for (auto& f : filters_) {
    if (f.Width() != 0) f.SetParams(f.Frequency(), f.Width(), rateHz);
  }
}

void NotchFilters::SetDDS(double freqHz) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(freqHz)) {
    logs::Errorf("NotchFilters:SetDDS:frequency %v must be finite, keeping %v", freqHz, dds_);
    return;
  }
  if (utils::FuzzyCompare(freqHz, dds_)) return;
  dds_ = freqHz;
  for (size_t i = 0; i < filters_.size(); ++i) filters_[i].SetFrequency(freq_[i] - dds_);
}

Notch NotchFilters::NotchAt(int64_t index) {
  std::lock_guard lock(mu_);
  return filters_.at(static_cast<size_t>(index));
}

bool NotchFilters::Enabled() {
  std::lock_guard lock(mu_);
  return enable_;
}

}  // namespace vesk::dsp::filters
