#pragma once
// AMHypot: envelope AM (mode 0): the magnitude of each sample, DC-blocked (50 ms), on both
// parts, with the power squelch. The squelch gain starts at 0, so an enabled squelch fades in.

#include <memory>

#include "vesk/internal/dsp/filters/dc_block.hpp"
#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/demodulators/params.hpp"
#include "vesk/internal/dsp/modem/demodulators/squelch.hpp"

namespace vesk::dsp::modem::demodulators {

class AMHypot final : public Demodulator {
 public:
  explicit AMHypot(const Params& params);

  void Demodulate(Signal* signal) override;
  ModulationType Modulation() const override { return 0; }
  void SetMinSampleRate(double hz) override;
  void SetSquelchEnabled(bool on) override { squelch_.SetEnabled(on); }
  void SetSquelchThreshold(double db) override { squelch_.SetThreshold(db); }

  const PowerSquelch& Squelch() const { return squelch_; }
  double SampleRate() const { return sampleRate_; }

 private:
  double sampleRate_ = 48000;
  filters::DcBlock dcBlock_;
  PowerSquelch squelch_;
};

std::unique_ptr<Demodulator> NewDemodulatorAMHypot(const Params& params);

}  // namespace vesk::dsp::modem::demodulators
