#pragma once
// DefaultWithSquelch: the sideband demodulator of modes 3 and 4. The filter bank has already
// centred and band-limited the channel, so only the power squelch acts.

#include <memory>

#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/demodulators/params.hpp"
#include "vesk/internal/dsp/modem/demodulators/squelch.hpp"

namespace vesk::dsp::modem::demodulators {

class DefaultWithSquelch final : public Demodulator {
 public:
  DefaultWithSquelch(ModulationType n, const Params& params);

  void Demodulate(Signal* signal) override;
  ModulationType Modulation() const override { return modulationNum_; }
  void SetSquelchEnabled(bool on) override { squelch_.SetEnabled(on); }
  void SetSquelchThreshold(double db) override { squelch_.SetThreshold(db); }

  const PowerSquelch& Squelch() const { return squelch_; }

 private:
  ModulationType modulationNum_;
  PowerSquelch squelch_;
};

std::unique_ptr<Demodulator> NewDefaultWithSquelch(ModulationType n, const Params& params);

}  // namespace vesk::dsp::modem::demodulators
