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

void Notch::ContinueFrom(const Notch& running) {
  dcBlock_.ContinueFrom(running.dcBlock_);
  forward_.ContinueFrom(running.forward_);
  backward_.ContinueFrom(running.backward_);
}

void Notch::Process(std::span<std::complex<double>> block) {
  if (!enabled_ || !active_) return;
  if (!backward_.MirrorOf(forward_)) {
    forward_.Process(block);
    dcBlock_.Process(block);
    backward_.Process(block);
    return;
  }
  // The two shifts are exact mirrors (opposite steps and phases from the same start), so the
  // backward oscillator is the conjugate of the forward one: one pass with one oscillator gives
  // the same samples as the three passes.
  DcBlock::Runner dc = dcBlock_.Begin();
  forward_.ForEach(block, [&dc](std::complex<double>& x, double oscRe, double oscIm) {
    const double re = x.real(), im = x.imag();
    const std::complex<double> y = dc.Step(re * oscRe - im * oscIm, re * oscIm + im * oscRe);
    x = {y.real() * oscRe + y.imag() * oscIm, y.imag() * oscRe - y.real() * oscIm};
  });
  dcBlock_.End(dc);
  backward_.FollowMirror(forward_);
}

}  // namespace vesk::dsp::filters
