/*
 * Sets up a Goertzel recurrence for one frequency and turns its two state values into a magnitude
 * divided by the designed block length, zeroing the state so that the next block starts fresh.
 */
#include "vesk/internal/dsp/alghorithms/goertzel.hpp"

#include <cmath>
#include <numbers>

namespace vesk::dsp::alghorithms {

void Herzl::Design(int64_t length, double sampleRateHz, double freqHz) {
  sampleRate_ = sampleRateHz;
  freq_ = freqHz;
  const double w = 2 * std::numbers::pi * freqHz / sampleRateHz;
  wr_ = 2 * std::cos(w);
  wi_ = std::sin(w);
  length_ = length;
  d1_ = d2_ = 0;
  processed_ = 0;
}

double Herzl::Magnitude() {
  const double len = static_cast<double>(length_);
  const double m = std::hypot((0.5 * wr_ * d1_ - d2_) / len, d1_ * wi_ / len);
  d1_ = d2_ = 0;
  processed_ = 0;
  return m;
}

}  // namespace vesk::dsp::alghorithms
