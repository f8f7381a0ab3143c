/*
 * Converts a stream of complex samples from one rate to another by a ratio L/M. The design step
 * reduces the two rates to L and M, builds a windowed-sinc low-pass and deals its taps out to L
 * branches. Processing pushes each input into a doubled ring and runs one branch for every output
 * that falls before the next input. Ring position and phase carry over between calls.
 */
#include "vesk/internal/dsp/alghorithms/polyphase.hpp"

#include <bit>
#include <cmath>
#include <numbers>
#include <numeric>

#include "common/error.hpp"
#include "vesk/internal/dsp/alghorithms/window.hpp"
#include "vesk/internal/utils/math.hpp"

namespace vesk::dsp::alghorithms {

namespace {

using C = std::complex<double>;

// 10 x rate, rounded half away from zero; anything not at least one tenth of a hertz would give
// a zero factor (and an endless output loop), so it stops the program.
int64_t tenths(double tenTimesRate) {
  // The upper limit keeps the value inside int64_t and below 2^53, where a double still holds each
  // integer exactly.
  if (!std::isfinite(tenTimesRate) || !(std::round(tenTimesRate) >= 1) || tenTimesRate > 1e15) {
    common::Fatal("invalid sample rate");
  }
  return static_cast<int64_t>(std::round(tenTimesRate));
}

std::vector<double> firDesign(uint64_t taps, double cutoff) {
  std::vector<double> h(taps);
  // The centre is a whole tap, so d == 0 is met exactly: with 180 taps it is tap 90, which takes
  // the sinc's limit 2 x cutoff.
  const double e = static_cast<double>(taps / 2);
  for (size_t i = 0; i < taps; ++i) {
    const double d = static_cast<double>(i) - e;
    h[i] =
        d == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * d) / (std::numbers::pi * d);
  }
  Window(WindowType::BlackmanNuttall, static_cast<int64_t>(taps)).ProcessF(h);
  // Dividing by the sum also cancels the window's own gain compensation.
  const double sum = std::accumulate(h.begin(), h.end(), 0.0);
  for (auto& v : h) v /= sum;
  return h;
}

}  // namespace

Polyphase::Polyphase(double srcRateHz, double dstRateHz) { Design(srcRateHz, dstRateHz); }

void Polyphase::Design(double srcRateHz, double dstRateHz) {
  srcSampleRate_ = 10 * srcRateHz;
  dstSampleRate_ = 10 * dstRateHz;
  const int64_t src = tenths(srcSampleRate_);
  const int64_t dst = tenths(dstSampleRate_);
  // For 39062.5 -> 48000 the tenths are 390625 and 480000, their divisor is 625, and so L = 768
  // and M = 625.
  const int64_t g = utils::GCD(src, dst);
  interpolation_ = static_cast<uint64_t>(std::round(dstSampleRate_ / static_cast<double>(g)));
  decimation_ = static_cast<uint64_t>(std::round(srcSampleRate_ / static_cast<double>(g)));
  const uint64_t l = interpolation_;
  const uint64_t n = std::max<uint64_t>(30 * l, 1);
  coeff_ = firDesign(n, 0.49 / static_cast<double>(l));

  branchTaps_ = (n + l - 1) / l;
  branches_.assign(l * branchTaps_, 0.0);
  for (uint64_t p = 0; p < l; ++p) {
    // The factor L makes up for the unit sum being shared among L branches, so each passes a
    // constant at a gain of about 1.
    for (uint64_t k = 0; p + k * l < n; ++k) {
      branches_[p * branchTaps_ + (branchTaps_ - 1 - k)] =
          coeff_[p + k * l] * static_cast<double>(l);
    }
  }
  // A power of two lets the position wrap with a mask; 180 taps give a ring of 256.
  const uint64_t size = std::bit_ceil(n);
  delay_.assign(2 * size, C{});
  delayMask_ = size - 1;
  delayPos_ = 0;
  phaseNum_ = 0;
}

bool Polyphase::sameRates() const { return utils::FuzzyCompare(srcSampleRate_, dstSampleRate_); }

size_t Polyphase::MaxOutput(size_t n) const {
  if (sameRates()) return n;
  // Outputs sit at phases phaseNum_, phaseNum_ + M, ... below n x L; the 1 covers the division
  // rounding down.
  return (n * interpolation_ + phaseNum_) / decimation_ + 1;
}

common::Result<size_t> Polyphase::Process(std::span<const C> in, std::span<C> out) {
  if (in.empty()) return common::Fail(ErrZeroInput);
  if (sameRates()) {
    std::copy(in.begin(), in.end(), out.begin());
    return in.size();
  }
  const uint64_t l = interpolation_, m = decimation_;
  const uint64_t size = delayMask_ + 1;
  const size_t taps = branchTaps_;
  uint64_t pos = delayPos_ & delayMask_;
  uint64_t phase = phaseNum_;
  size_t count = 0;
  for (const C& x : in) {
    delay_[pos] = x;
    delay_[pos + size] = x;
    // The newest `taps` samples, oldest first, end at pos in the second copy.
    const C* w = delay_.data() + pos + size + 1 - taps;
    pos = (pos + 1) & delayMask_;
    // phase counts L-ths of an input step. With L = 1 and M = 6, an output at phase 0 leaves 5
    // after the subtraction, so the next five inputs only enter the ring.
    for (; phase < l; phase += m) {
      const double* b = branches_.data() + phase * taps;
      double re = 0, im = 0;
      for (size_t k = 0; k < taps; ++k) {
        re += b[k] * w[k].real();
        im += b[k] * w[k].imag();
      }
      out[count++] = {re, im};
    }
    phase -= l;
  }
  delayPos_ = pos;
  phaseNum_ = phase;
  return count;
}

common::Result<std::vector<C>> Polyphase::Process(std::span<const C> in) {
  std::vector<C> out(MaxOutput(in.size()));
  auto n = Process(in, out);
  if (!n) return common::Fail(n.error());
  out.resize(*n);
  return out;
}

// The kept write position has no effect on later output, since a ring of zeros looks the same from
// every position.
void Polyphase::Clear() {
  phaseNum_ = 0;
  std::fill(delay_.begin(), delay_.end(), C{});
}

}  // namespace vesk::dsp::alghorithms
