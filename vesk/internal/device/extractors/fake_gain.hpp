#pragma once
// For tests and benchmarks: a gain control whose receive gain the caller sets and whose reads
// it counts; every other operation does nothing.
// Thread-safety: none; one task.

#include <complex>
#include <span>

#include "vesk/internal/dsp/agc.hpp"

namespace vesk::device::extractors::testing {

class FakeGain : public dsp::GainControl {
 public:
  void Clear() override {}
  // Each read gives the gain, then multiplies it by step (1 keeps it).
  double RxGain() override {
    reads++;
    const double g = gain;
    gain = gain * step;
    return g;
  }
  double SampleRate() override { return 48000; }
  void SetAttack(double) override {}
  void SetDecay(double) override {}
  void SetEnabled(bool) override {}
  void SetHangTime(double) override {}
  void SetMaxAmplitude(double) override {}
  void SetMaxGain(double) override {}
  void SetMinGain(double) override {}
  void SetRxGain(double factor) override { gain = factor; }
  void SetSampleRate(double) override {}

  double gain = 1;
  double step = 1;
  int reads = 0;
};

}  // namespace vesk::device::extractors::testing
