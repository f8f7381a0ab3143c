#include "vesk/internal/dsp/alghorithms/ctcss.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::alghorithms {
namespace {

// The parts of the steadiness test: three at least, so that taking out the mean step leaves
// something to compare; a whole window holds six.
constexpr size_t kMinParts = 3;
constexpr size_t kMaxParts = 8;

// The quality factors of the four sections of an 8th-order Butterworth low-pass.
constexpr std::array<double, 4> kButterworthQ = {0.5097955791, 0.6013448869, 0.8999762231,
                                                 2.5629154478};

std::array<biquad::Biquad, 4> butterworth(double corner) {
  std::array<biquad::Biquad, 4> s{biquad::Biquad(true), biquad::Biquad(true), biquad::Biquad(true),
                                  biquad::Biquad(true)};
  for (size_t i = 0; i < s.size(); ++i) {
    s[i].SetParam(biquad::FilterType::LowPass, corner, kButterworthQ[i], 0);
  }
  return s;
}

// A 2nd-order Butterworth high-pass: the gentlest that takes the key-up's swing out, since a
// steeper one rings on it for longer.
biquad::Biquad butterworthHighPass(double corner) {
  biquad::Biquad s(true);
  s.SetParam(biquad::FilterType::HighPass, corner, std::numbers::sqrt2 / 2, 0);
  return s;
}

}  // namespace

DetectorCTCSS::DetectorCTCSS()
    : lowpass_(butterworth(0.45)),
      bandpass_(butterworth(0.45)),
      highpass_(butterworthHighPass(0.01)) {}

void DetectorCTCSS::Design(int toneIndex, double sampleRateHz, double level, double floor) {
  // A negative index counts as too large.
  if (static_cast<unsigned>(toneIndex) > 41u) {
    logs::Errorf("error design detector ctcss, tone index: %v\n", toneIndex);
    return;
  }
  level_ = level;
  floor_ = floor;
  if (sampleRateHz != sampleRate_) {
    sampleRate_ = sampleRateHz;
    factor_ = std::max<int64_t>(1, static_cast<int64_t>(sampleRateHz / kCtcssBandRateHz));
    const double bandRate = sampleRateHz / static_cast<double>(factor_);
    // Below the band's own rate the corner would pass Nyquist; it is kept under it.
    lowpass_ = butterworth(std::min(kCtcssBandHz / sampleRateHz, 0.45));
    bandpass_ = butterworth(std::min(kCtcssBandHz / bandRate, 0.45));
    highpass_ = butterworthHighPass(kCtcssBandLowHz / bandRate);
    ring_.assign(static_cast<size_t>(std::ceil(kCtcssWindowS * bandRate)), 0.0);
    minFilled_ = static_cast<size_t>(kCtcssMinWindowS * bandRate);
    partLen_ = std::max<size_t>(1, static_cast<size_t>(kCtcssPartS * bandRate));
    head_ = filled_ = 0;
    phase_ = 0;
    sinceDecision_ = 0;
  }
  const size_t i = static_cast<size_t>(toneIndex);
  frequency_ = CTCSS[i];
  present_ = 0;
  blockSize_ = static_cast<int64_t>(kCtcssDecisionS * sampleRateHz);
  const float lower = i == 0 ? 0.98f * CTCSS[0] : CTCSS[i - 1];
  const float upper = i == 41 ? 1.02f * CTCSS[41] : CTCSS[i + 1];
  const double bandRate = sampleRateHz / static_cast<double>(factor_);
  l_.Design(0, bandRate, lower);
  c_.Design(0, bandRate, frequency_);
  r_.Design(0, bandRate, upper);
  alpha_ = std::exp(-1000 / (20 * sampleRateHz));
}

void DetectorCTCSS::Process(std::span<std::complex<double>> block) {
  if (ring_.empty()) return;  // never designed
  for (size_t start = 0; start < block.size(); start += kChunk) {
    const size_t n = std::min(kChunk, block.size() - start);
    const std::span<std::complex<double>> part = block.subspan(start, n);
    for (size_t k = 0; k < n; ++k) {
      const double x = part[k].real();
      chunk_[k] = {std::isfinite(x) ? x : 0.0, 0.0};
    }
    const std::span<std::complex<double>> band(chunk_.data(), n);
    for (auto& s : lowpass_) s.Process(band);
    for (size_t k = 0; k < n; ++k) {
      if (--phase_ < 0) {
        phase_ = factor_ - 1;
        std::complex<double> kept = band[k];
        for (auto& s : bandpass_) s.Process(std::span(&kept, 1));
        highpass_.Process(std::span(&kept, 1));
        ring_[head_] = kept.real();
        head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
        filled_ = std::min(filled_ + 1, ring_.size());
      }
      if (++sinceDecision_ >= blockSize_) {
        sinceDecision_ = 0;
        decide();
      }
      currentVolume_ = alpha_ * currentVolume_ + (1 - alpha_) * targetVolume_;
      part[k] *= currentVolume_;
    }
  }
}

void DetectorCTCSS::decide() {
  // The window spans what has been kept so far, up to its full length, oldest sample first.
  const size_t count = filled_;
  if (count == 0 || count < minFilled_) return;
  const size_t size = ring_.size();
  const size_t first = (head_ + size - count) % size;
  const auto len = static_cast<int64_t>(count);
  l_.Design(len, l_.SampleRate(), l_.Frequency());
  c_.Design(len, c_.SampleRate(), c_.Frequency());
  r_.Design(len, r_.SampleRate(), r_.Frequency());
  double wsum = 0, power = 0;
  for (size_t k = 0; k < count; ++k) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(k) + 0.5) /
                                          static_cast<double>(count));
    const double x = ring_[(first + k) % size];
    const double wx = w * x;
    l_.Step(wx);
    r_.Step(wx);
    c_.Step(wx);
    wsum += w;
    power += w * x * x;
  }
  const double scale = static_cast<double>(count);
  const double l = l_.Magnitude() * scale;
  const double c = c_.Magnitude() * scale;
  const double r = r_.Magnitude() * scale;
  // A tone of amplitude A gives |X| = A wsum / 2 against a weighted power of A^2 wsum / 2.
  share_ = power > 0 ? 2 * c * c / (wsum * power) : 0;
  toneLevel_ = 2 * c / wsum;
  steadiness_ = steadiness(first, count);
  const bool absent =
      toneLevel_ < floor_ || share_ < level_ || l > c || r > c || steadiness_ < kCtcssSteadiness;
  present_ = absent ? 0 : std::min(present_ + 1, kCtcssOpenDecisions);
  const bool mute = absent || (mute_ && present_ < kCtcssOpenDecisions);
  if (mute != mute_) {
    mute_ = mute;
    targetVolume_ = mute ? 1e-7 : 1;
  }
}

// The window in parts of about kCtcssPartS, at least kMinParts, each weighed through a Hann
// window at the tone's frequency. A steady line advances its phase by the same step from part to
// part, whatever its distance from the tone: with the mean step taken out, the parts add up in
// phase. A line whose frequency moves (a voice's harmonic, whose pitch never holds) advances by
// changing steps, and its parts cancel in part. The result is the sum's magnitude over the sum of
// the parts' magnitudes: 1 for a steady line, less for one that moves.
double DetectorCTCSS::steadiness(size_t first, size_t count) const {
  const size_t parts = std::min(kMaxParts, std::max(kMinParts, count / partLen_));
  const size_t len = count / parts;
  const size_t size = ring_.size();
  const std::complex<double> step =
      std::polar(1.0, -2 * std::numbers::pi * c_.Frequency() / c_.SampleRate());
  std::array<std::complex<double>, kMaxParts> x{};
  std::complex<double> turn = 1;
  for (size_t p = 0; p < parts; ++p) {
    for (size_t k = 0; k < len; ++k) {
      const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(k) + 0.5) /
                                            static_cast<double>(len));
      x[p] += w * ring_[(first + p * len + k) % size] * turn;
      turn *= step;
    }
  }
  std::complex<double> advance = 0;
  for (size_t p = 1; p < parts; ++p) advance += x[p] * std::conj(x[p - 1]);
  const std::complex<double> back =
      std::abs(advance) > 0 ? std::conj(advance) / std::abs(advance) : std::complex<double>(1);
  std::complex<double> sum = 0, undo = 1;
  double magnitudes = 0;
  for (size_t p = 0; p < parts; ++p) {
    sum += x[p] * undo;
    magnitudes += std::abs(x[p]);
    undo *= back;
  }
  return magnitudes > 0 ? std::abs(sum) / magnitudes : 0;
}

void DetectorCTCSS::Reset() {
  mute_ = true;
  present_ = 0;
  targetVolume_ = 1e-7;
  currentVolume_ = 0;
}

}  // namespace vesk::dsp::alghorithms
