#include "vesk/internal/dsp/alghorithms/ctcss.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>
#include <utility>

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
    holdLen_ = static_cast<size_t>(kCtcssHoldWindowS * bandRate);
    settleLen_ = static_cast<size_t>(kCtcssSettleS * bandRate);
    partLen_ = std::max<size_t>(1, static_cast<size_t>(kCtcssPartS * bandRate));
    phase_ = 0;
    restart();
  }
  const size_t i = static_cast<size_t>(toneIndex);
  frequency_ = CTCSS[i];
  present_ = 0;
  missing_ = 0;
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
        if (settling_ > 0) {
          --settling_;
        } else {
          ring_[head_] = kept.real();
          head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
          filled_ = std::min(filled_ + 1, ring_.size());
        }
      }
      if (++sinceDecision_ >= blockSize_ && filled_ >= minFilled_) {
        sinceDecision_ = 0;
        decide();
      }
      currentVolume_ = alpha_ * currentVolume_ + (1 - alpha_) * targetVolume_;
      part[k] *= currentVolume_;
    }
  }
}

// Muted, the tone must open afresh: on the full window's evidence, twice in a row. Open, only the
// newest part of the band is weighed: the line gone closes at once, the line in doubt only
// several decisions in a row.
void DetectorCTCSS::decide() {
  bool mute = mute_;
  if (mute_) {
    present_ = isPresent(measure(filled_)) ? present_ + 1 : 0;
    mute = present_ < kCtcssOpenDecisions;
  } else {
    const Hold h = hold(measure(std::min(filled_, holdLen_)));
    missing_ = h == Hold::Held ? 0 : missing_ + 1;
    mute = h == Hold::Gone || missing_ >= kCtcssCloseDecisions;
  }
  if (mute != mute_) {
    mute_ = mute;
    present_ = missing_ = 0;
    targetVolume_ = mute ? 1e-7 : 1;
  }
}

bool DetectorCTCSS::isPresent(const Evidence& e) const {
  const bool line = e.level >= floor_ && std::abs(e.offset) <= kCtcssOffsetHz &&
                    kCtcssNeighbourMargin * e.c > std::max(e.l, e.r);
  return line && ((e.share >= level_ && e.steadiness >= kCtcssSteadiness) ||
                  (e.share >= kCtcssFirmLevel * level_ && e.steadiness >= kCtcssFirmSteadiness));
}

DetectorCTCSS::Hold DetectorCTCSS::hold(const Evidence& e) const {
  if (e.level < kCtcssHoldFloor * floor_ || (carrierDoubtful_ && !isPresent(e))) return Hold::Gone;
  if (e.c < e.l || e.c < e.r || std::abs(e.offset) > kCtcssOffsetHz) return Hold::Doubtful;
  return Hold::Held;
}

DetectorCTCSS::Evidence DetectorCTCSS::measure(size_t count) {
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
  Evidence e;
  e.l = l_.Magnitude() * scale;
  e.c = c_.Magnitude() * scale;
  e.r = r_.Magnitude() * scale;
  // A tone of amplitude A gives |X| = A wsum / 2 against a weighted power of A^2 wsum / 2.
  e.share = power > 0 ? 2 * e.c * e.c / (wsum * power) : 0;
  e.level = 2 * e.c / wsum;
  std::tie(e.steadiness, e.offset) = steadiness(first, count);
  share_ = e.share;
  toneLevel_ = e.level;
  steadiness_ = e.steadiness;
  return e;
}

// The window in parts of about kCtcssPartS, at least kMinParts, each weighed through a Hann
// window at the tone's frequency. A steady line advances its phase by the same step from part to
// part, whatever its distance from the tone: with the mean step taken out, the parts add up in
// phase. A line whose frequency moves (a voice's harmonic, whose pitch never holds) advances by
// changing steps, and its parts cancel in part. The steadiness is the sum's magnitude over what
// equal parts in phase would give (the root of the parts' energy times their count): 1 for a
// steady line, less for one that moves or that comes and goes within the window, as a syllable
// does. The mean step is also the line's distance from the tone, the offset in Hz.
std::pair<double, double> DetectorCTCSS::steadiness(size_t first, size_t count) const {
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
  double energy = 0;
  for (size_t p = 0; p < parts; ++p) {
    sum += x[p] * undo;
    energy += std::norm(x[p]);
    undo *= back;
  }
  const double offset =
      std::arg(advance) * c_.SampleRate() / (2 * std::numbers::pi * static_cast<double>(len));
  return {energy > 0 ? std::abs(sum) / std::sqrt(static_cast<double>(parts) * energy) : 0, offset};
}

void DetectorCTCSS::Reset() {
  mute_ = true;
  present_ = missing_ = 0;
  targetVolume_ = 1e-7;
  currentVolume_ = 0;
  restart();
}

void DetectorCTCSS::restart() {
  head_ = filled_ = 0;
  settling_ = settleLen_;
  sinceDecision_ = 0;
}

}  // namespace vesk::dsp::alghorithms
