#include "vesk/internal/dsp/broadcast/decoder.hpp"

#include <algorithm>
#include <cmath>

namespace vesk::dsp::broadcast {
namespace {

constexpr int kIfOrder = 10;
constexpr double kDeemphasisSeconds = 50e-6;

bool isInteger(double c) { return std::abs(c - std::round(c)) < 1e-9; }

// The IF low-pass corner: 100 kHz wherever the 11 taps still make a flat low-pass of it, up to
// 10 % above the Nyquist frequency (at 192 kHz, 100 kHz is 0.52 of the rate and the response
// stays within 0.5 dB to 75 kHz). Further above it the design aliases into a boost (at
// 156.25 kHz: +2.6 dB at 53 kHz, +6 dB at 75 kHz), which bends the multiplex and costs the
// stereo its separation; there the corner sits 4 % below the Nyquist frequency, still passing
// the whole 53 kHz of the multiplex within 0.1 dB.
double ifCornerHz(double ifRateHz) {
  constexpr double kCornerHz = 100000;
  constexpr double kFlatUpToShare = 0.55;  // corner / rate
  constexpr double kBelowNyquistShare = 0.48;
  return kCornerHz / ifRateHz <= kFlatUpToShare ? kCornerHz : kBelowNyquistShare * ifRateHz;
}

}  // namespace

Decoder::Decoder(double ifRateHz, double audioRateHz)
    : ifFilter_(kIfOrder, ifCornerHz(ifRateHz) / ifRateHz),
      detector_(ifRateHz),
      pilot_(19000 / ifRateHz, 50 / ifRateHz, 0.015),
      monoResampler_(static_cast<int>(ifRateHz / 1000), isInteger(ifRateHz / audioRateHz),
                     15000 / ifRateHz, ifRateHz / audioRateHz),
      stereoResampler_(static_cast<int>(ifRateHz / 1000), isInteger(ifRateHz / audioRateHz),
                       15000 / ifRateHz, ifRateHz / audioRateHz),
      monoDC_(30 / audioRateHz),
      stereoDC_(30 / audioRateHz),
      monoDeemph_(kDeemphasisSeconds, audioRateHz),
      stereoDeemph_(kDeemphasisSeconds, audioRateHz) {}

size_t Decoder::Process(std::span<const std::complex<double>> in,
                        std::vector<std::complex<double>>& out) {
  const bool enabled = stereoEnabled_;
  const size_t n = in.size();
  filtered_.resize(n);
  baseband_.resize(n);
  ifFilter_.Process(in, filtered_);
  detector_.Process(filtered_, baseband_);

  // While stereo was off the stereo downsampler stood still; at the fractional rates its
  // position would then lag the mono one and the two would drift apart by a sample, so it
  // resumes at the mono position (taken before this block moves it).
  if (enabled && !stereoRan_) stereoResampler_.SyncTo(monoResampler_);
  monoResampler_.Process(baseband_, mono_);
  monoDC_.Process(mono_);
  monoDeemph_.Process(mono_);

  if (!enabled) {
    stereoRan_ = false;
    out.resize(mono_.size());
    for (size_t k = 0; k < mono_.size(); ++k) out[k] = {mono_[k], mono_[k]};
    return out.size();
  }

  stereoRan_ = true;

  carrier_.resize(n);
  rawStereo_.resize(n);
  pilot_.Process(baseband_, carrier_);
  for (size_t k = 0; k < n; ++k) rawStereo_[k] = carrier_[k] * 2 * baseband_[k];
  stereoResampler_.Process(rawStereo_, stereo_);
  stereoDC_.Process(stereo_);
  stereoDeemph_.Process(stereo_);

  const bool locked = pilot_.Locked();
  pilotState_ = {.Locked = locked, .Pilot = 2 * pilot_.Level()};
  // Combined over the shorter count, so a block never reads past the end of either.
  const size_t count = std::min(mono_.size(), stereo_.size());
  out.resize(count);
  for (size_t k = 0; k < count; ++k) {
    const double m = mono_[k];
    const double s = stereo_[k];
    out[k] = locked ? std::complex<double>(m + s, m - s) : std::complex<double>(m, m);
  }
  return count;
}

void Decoder::SetStereo(bool on) { stereoEnabled_ = on; }

broadcast::Stereo Decoder::Stereo() const {
  if (!stereoEnabled_) return {};
  broadcast::Stereo s = pilotState_;
  s.Enabled = true;
  return s;
}

}  // namespace vesk::dsp::broadcast
