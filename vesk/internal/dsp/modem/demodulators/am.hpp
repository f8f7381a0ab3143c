#pragma once
// AM: synchronous AM (mode 1): a carrier-tracking loop (60 Hz loop bandwidth) turns the
// carrier onto the negative real axis, so after the DC blocker the audio is the envelope's
// varying part with inverted polarity, on both parts; with the power squelch.

#include <memory>

#include "vesk/internal/dsp/filters/dc_block.hpp"
#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/demodulators/params.hpp"
#include "vesk/internal/dsp/modem/demodulators/squelch.hpp"

namespace vesk::dsp::modem::demodulators {

class AM final : public Demodulator {
 public:
  explicit AM(const Params& params);

  void Demodulate(Signal* signal) override;
  ModulationType Modulation() const override { return 1; }
  void SetMinSampleRate(double hz) override;
  void SetSquelchEnabled(bool on) override { squelch_.SetEnabled(on); }
  void SetSquelchThreshold(double db) override { squelch_.SetThreshold(db); }

  const PowerSquelch& Squelch() const { return squelch_; }
  double FrequencyRad() const { return freq_; }

 private:
  void gains();

  double sampleRate_ = 48000;
  double phase_ = 0;  // rad
  double freq_ = 0;   // rad per sample
  double alpha_ = 0, beta_ = 0;
  filters::DcBlock dcBlock_;
  PowerSquelch squelch_;
};

std::unique_ptr<Demodulator> NewDemodulatorAM(const Params& params);

}  // namespace vesk::dsp::modem::demodulators
