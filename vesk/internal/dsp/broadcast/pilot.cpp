/*
 * Follows a pilot tone with a phase-locked loop and writes the sine of twice its phase. The
 * constructor turns the bandwidth into filter and loop coefficients; Process mixes input with its
 * oscillator, filters both products and steers the frequency by their ratio. State carries over
 * between calls, so blocks must come in stream order.
 */
#include "vesk/internal/dsp/broadcast/pilot.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::dsp::broadcast {
namespace {
constexpr double kTwoPi = 2 * std::numbers::pi;
}

PilotLock::PilotLock(double f, double bw, double minSignal)
    : minFreq_(kTwoPi * (f - bw)),
      maxFreq_(kTwoPi * (f + bw)),
      freq_(kTwoPi * f),
      minSignal_(minSignal),
      lockDelay_(static_cast<int64_t>(20 / bw)),
      levelRate_(bw / 5) {
  const double p1 = std::exp(-kTwoPi * 1.146 * bw);
  const double p2 = std::exp(-kTwoPi * 5.331 * bw);
  const double p3 = std::exp(-kTwoPi * 0.1153 * bw);
  phasorA1_ = -p1 - p2;
  phasorA2_ = p1 * p2;
  // Equals (1 - p1)(1 - p2), which gives the two-pole low-pass a gain of one at zero frequency.
  phasorB0_ = 1 + phasorA1_ + phasorA2_;
  loopB0_ = kTwoPi * 0.62 * bw;
  loopB1_ = -loopB0_ * p3;
}

void PilotLock::Process(std::span<const double> baseband, std::span<double> carrier) {
  double phase = phase_, freq = freq_, level = level_;
  double i1 = phasorI1_, i2 = phasorI2_, q1 = phasorQ1_, q2 = phasorQ2_, x1 = loopX1_;
  for (size_t k = 0; k < baseband.size(); ++k) {
    const double x = baseband[k];
    const double s = std::sin(phase);
    const double c = std::cos(phase);
    carrier[k] = 2 * s * c;
    const double i = phasorB0_ * s * x - phasorA1_ * i1 - phasorA2_ * i2;
    const double q = phasorB0_ * c * x - phasorA1_ * q1 - phasorA2_ * q2;
    i2 = i1;
    i1 = i;
    q2 = q1;
    q1 = q;
    double e;
    // Passing this test means i is positive and q / i lies within -1..1; otherwise the error
    // saturates, which also avoids a division by zero.
    if (i > std::abs(q)) {
      e = q / i;
    } else {
      e = q > 0 ? 1 : -1;
    }
    level += (i - level) * levelRate_;
    freq = std::clamp(freq + loopB0_ * e + loopB1_ * x1, minFreq_, maxFreq_);
    x1 = e;
    phase += freq;
    if (phase > kTwoPi) phase -= kTwoPi;
  }
  phase_ = phase;
  freq_ = freq;
  level_ = level;
  phasorI1_ = i1;
  phasorI2_ = i2;
  phasorQ1_ = q1;
  phasorQ2_ = q2;
  loopX1_ = x1;

  const int64_t n = static_cast<int64_t>(baseband.size());
  // A pilot of amplitude A times the in-phase sine averages A / 2, hence the doubling.
  const double l = 2 * level_;
  // Between half the minimum and the minimum neither branch runs, so the count and the lock state
  // hold.
  if (l > minSignal_) {
    lockCount_ = std::min(lockDelay_, lockCount_ + n);
    if (lockCount_ >= lockDelay_) locked_ = true;
  } else if (l < minSignal_ / 2) {
    lockCount_ = std::max<int64_t>(0, lockCount_ - n);
    if (lockCount_ == 0) locked_ = false;
  }
}

}  // namespace vesk::dsp::broadcast
