#include "vesk/internal/dsp/filters/notch.hpp"

#include <cmath>
#include <numbers>

#include "vesk/internal/utils/math.hpp"

namespace vesk::dsp::filters {

Notch::Notch() : forward_(48000), backward_(48000) {}

void Notch::SetParams(double freqHz, double widthHz, double rateHz) {
  width_ = widthHz;
  sampleRate_ = rateHz;
  dcBlock_.SetSampleRate(rateHz);
  dcBlock_.SetTau(1000 / (std::numbers::pi * widthHz));
  forward_.SetSampleRate(rateHz);
  backward_.SetSampleRate(rateHz);
  SetFrequency(freqHz);
}

void Notch::SetFrequency(double freqHz) {
  if (utils::FuzzyCompare(freqHz, freq_)) return;
  freq_ = freqHz;
  forward_.SetFrequency(freqHz);
  backward_.SetFrequency(-freqHz);
  active_ = std::abs(freqHz) < sampleRate_ / 2;
}

void Notch::Process(std::span<std::complex<double>> block) {
  if (!enabled_ || !active_) return;
  forward_.Process(block);
  dcBlock_.Process(block);
  backward_.Process(block);
}

}  // namespace vesk::dsp::filters
