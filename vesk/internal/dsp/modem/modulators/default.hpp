#pragma once
// Default: the silent modulator of modes 2, 5, 7, 10 and any unlisted number.

#include <algorithm>

#include "vesk/internal/dsp/modem/modulators/modulator.hpp"

namespace vesk::dsp::modem::modulators {

class Default final : public Modulator {
 public:
  void Modulate(std::span<std::complex<double>> piece) override {
    std::fill(piece.begin(), piece.end(), std::complex<double>(0, 0));
  }
  ModulationType Modulation() const override { return -1; }
};

}  // namespace vesk::dsp::modem::modulators
