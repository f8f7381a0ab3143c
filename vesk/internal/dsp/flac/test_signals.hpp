#pragma once
// For tests and benchmarks only: deterministic 16-bit test audio. Speech-like audio is a
// voiced harmonic series with a gliding pitch, a syllable-rate envelope and a noise floor; the
// stereo forms give the right channel a delayed, quieter copy so that the stereo assignments
// have something to find. Pure functions. Thread-safe.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vesk::dsp::flac::testsig {

class Lcg {
 public:
  explicit Lcg(uint32_t seed) : s_(seed) {}
  uint32_t Next() {
    s_ = s_ * 1664525u + 1013904223u;
    return s_;
  }
  double Uniform() { return (Next() >> 8) / 16777216.0 * 2.0 - 1.0; }  // -1..1

 private:
  uint32_t s_;
};

inline int16_t clip16(double v) {
  return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

inline std::vector<double> SpeechLike(size_t n, double rate, uint32_t seed) {
  Lcg rng(seed);
  std::vector<double> out(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    double f0 = 140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * f0 / rate;
    double env = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.1 * t);
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    out[i] = 9000 * env * v + 300 * rng.Uniform();
  }
  return out;
}

inline std::vector<double> Tone(size_t n, double rate, double freqHz, double amplitude) {
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = amplitude * std::sin(2 * std::numbers::pi * freqHz * static_cast<double>(i) / rate);
  }
  return out;
}

// Interleaved pcm of n samples per channel from a mono source.
inline std::vector<int16_t> ToPcm(const std::vector<double>& src, int channels) {
  const size_t n = src.size();
  std::vector<int16_t> pcm(n * static_cast<size_t>(channels));
  for (size_t i = 0; i < n; ++i) {
    if (channels == 1) {
      pcm[i] = clip16(src[i]);
    } else {
      pcm[2 * i] = clip16(src[i]);
      pcm[2 * i + 1] = clip16(0.7 * (i >= 3 ? src[i - 3] : 0.0));
    }
  }
  return pcm;
}

inline std::vector<int16_t> Noise(size_t count, uint32_t seed, int amplitude) {
  Lcg rng(seed);
  std::vector<int16_t> out(count);
  for (auto& v : out) v = clip16(rng.Uniform() * amplitude);
  return out;
}

}  // namespace vesk::dsp::flac::testsig
