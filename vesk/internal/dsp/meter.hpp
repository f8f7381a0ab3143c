#pragma once
// Meter: the smoothed mean power of successive blocks in dB (relative to a full-scale amplitude
// of 1.0), with a flag that tells whether the value moved by more than 0.01 dB since it was
// last read. Each block moves the level 3 % of the way toward the block's own level.
// Owned by one chain: no method may run beside another.

#include <complex>
#include <span>

namespace vesk::dsp {

struct MeterReading {
  bool New;    // moved since the last read
  double Dbm;  // smoothed level, dB
};

class Meter {
 public:
  // Level -140 dB, smoothing weight 0.03, flag clear.
  Meter();

  // An empty block is ignored.
  void Process(std::span<const std::complex<double>> block);
  // The flag and the level; clears the flag.
  MeterReading Dbm();
  // Level back to -140 dB; the flag is kept.
  void Reset();
  // The next Dbm says the level moved, whether or not it did: for a reader who has just come and
  // has no level yet.
  void Refresh() { new_ = true; }

 private:
  double dbm_;
  const double alpha_;
  bool new_ = false;
};

}  // namespace vesk::dsp
