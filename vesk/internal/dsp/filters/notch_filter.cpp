/*
 * Cuts narrow notches out of a block of complex samples in place. Setters check their input,
 * change the design in set_, and call takeUp, which rebuilds active_ from it. Process reads
 * active_ alone, so a change to set_ is not heard until takeUp has run. Refused or unchanged
 * values return before either copy is touched.
 */
#include "vesk/internal/dsp/filters/notch_filter.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {

NotchFilters::NotchFilters() = default;

void NotchFilters::Process(std::span<std::complex<double>> block) {
  if (!active_.enable) return;
  for (auto& f : active_.notches) f.Process(block);
}

// Starts from a copy of the design because ContinueFrom overwrites signal state; set_ itself is
// never given the running phases or DC memory.
void NotchFilters::takeUp() {
  active_.enable = set_.enable;
  for (size_t i = 0; i < active_.notches.size(); ++i) {
    Notch designed = set_.notches[i];
    designed.ContinueFrom(active_.notches[i]);
    active_.notches[i] = designed;
  }
}

void NotchFilters::SetParam(int64_t index, bool enabled, double freqHz, double widthHz) {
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
  // The absolute frequency is kept so that SetDDS can derive the offset again: 7074000 Hz with
  // dds_ 7070000 gives 4000 Hz.
  freq_[i] = freqHz;
  set_.notches[i].SetEnabled(enabled);
  set_.notches[i].SetParams(freqHz - dds_, width, sampleRate_);
  takeUp();
}

void NotchFilters::SetEnable(bool on) {
  set_.enable = on;
  takeUp();
}

void NotchFilters::SetSampleRate(double rateHz) {
  if (!std::isfinite(rateHz) || !(rateHz > 0)) {
    logs::Errorf("NotchFilters:SetSampleRate:sample rate %v is not usable, keeping %v", rateHz,
                 sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  for (auto& f : set_.notches) {
    // Width 0 marks a notch never set, since SetParam stores at least 10 Hz.
    if (f.Width() != 0) f.SetParams(f.Frequency(), f.Width(), rateHz);
  }
  takeUp();
}

void NotchFilters::SetDDS(double freqHz) {
  if (!std::isfinite(freqHz)) {
    logs::Errorf("NotchFilters:SetDDS:frequency %v must be finite, keeping %v", freqHz, dds_);
    return;
  }
  if (utils::FuzzyCompare(freqHz, dds_)) return;
  dds_ = freqHz;
  for (size_t i = 0; i < set_.notches.size(); ++i) set_.notches[i].SetFrequency(freq_[i] - dds_);
  takeUp();
}

}  // namespace vesk::dsp::filters
