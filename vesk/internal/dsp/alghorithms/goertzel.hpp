#pragma once
// Herzl: one Goertzel filter, the magnitude of a single frequency over a block of real samples.
// Feeding is one step per sample; reading the magnitude clears the filter for the next block.
// Thread-safety: none; owned by its CTCSS detector.

#include <cstdint>

namespace vesk::dsp::alghorithms {

class Herzl {
 public:
  Herzl() = default;

  // Sets the frequency and the block length (samples per magnitude) and clears the state.
  void Design(int64_t length, double sampleRateHz, double freqHz);
  void Step(double x) {
    const double d1 = wr_ * d1_ + x - d2_;
    d2_ = d1_;
    d1_ = d1;
    ++processed_;
  }
  // hypot((wr/2 d1 - d2) / length, d1 wi / length); clears d1, d2 and the count.
  double Magnitude();

  int64_t Processed() const { return processed_; }
  int64_t Length() const { return length_; }
  double Frequency() const { return freq_; }
  double SampleRate() const { return sampleRate_; }

 private:
  double sampleRate_ = 0;
  double freq_ = 0;  // Hz
  double d1_ = 0, d2_ = 0;
  double wr_ = 0;  // 2 cos w
  double wi_ = 0;  // sin w
  int64_t length_ = 0;
  int64_t processed_ = 0;
};

}  // namespace vesk::dsp::alghorithms
