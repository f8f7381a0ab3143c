#pragma once
// DefaultWithHeterodyne: the digital-mode demodulator of modes 8 and 9: shifts the block by the
// stored offset (the modem manager hands it minus the user's offset), at the channel's input
// rate.

#include <memory>

#include "vesk/internal/dsp/heterodyne.hpp"
#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/demodulators/params.hpp"

namespace vesk::dsp::modem::demodulators {

class DefaultWithHeterodyne final : public Demodulator {
 public:
  DefaultWithHeterodyne(ModulationType n, const Params& params);

  void Demodulate(Signal* signal) override;
  ModulationType Modulation() const override { return modulationNum_; }
  void SetOffset(double hz) override;

  const Heterodyne& Oscillator() const { return heterodyne_; }

 private:
  ModulationType modulationNum_;
  Heterodyne heterodyne_;
};

std::unique_ptr<Demodulator> NewDefaultWithHeterodyne(ModulationType n, const Params& params);

}  // namespace vesk::dsp::modem::demodulators
