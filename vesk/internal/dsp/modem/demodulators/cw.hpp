#pragma once
// CW: shifts the block by the pitch, so a carrier at the centre of the channel is heard as a
// tone at the pitch. No squelch, no envelope.

#include <memory>

#include "vesk/internal/dsp/heterodyne.hpp"
#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/demodulators/params.hpp"

namespace vesk::dsp::modem::demodulators {

class CW final : public Demodulator {
 public:
  explicit CW(const Params& params);

  void Demodulate(Signal* signal) override;
  ModulationType Modulation() const override { return 5; }
  void SetCwPitch(double hz) override;
  void SetMinSampleRate(double hz) override;

  const Heterodyne& Oscillator() const { return cwPitchHeterodyne_; }

 private:
  Heterodyne cwPitchHeterodyne_;
};

std::unique_ptr<Demodulator> NewCW(const Params& params);

}  // namespace vesk::dsp::modem::demodulators
