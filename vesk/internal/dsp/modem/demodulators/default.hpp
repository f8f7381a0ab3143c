#pragma once
// Default: the pass-through demodulator of modes 2 and 10 and of any unlisted number; it answers
// the number it was built with and leaves every block unchanged.

#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"

namespace vesk::dsp::modem::demodulators {

class Default final : public Demodulator {
 public:
  explicit Default(ModulationType n) : modulationNum_(n) {}
  void Demodulate(Signal*) override {}
  ModulationType Modulation() const override { return modulationNum_; }

 private:
  ModulationType modulationNum_;
};

}  // namespace vesk::dsp::modem::demodulators
