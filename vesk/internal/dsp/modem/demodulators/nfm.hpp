#pragma once
// DemodulatorNFM: narrow FM (mode 6): the discriminator, de-emphasis (tau 2000 samples), then
// (with CTCSS on) the tone detector and a notch removing the tone, and a 50 ms DC blocker.
// The carrier squelch ramp applies when either the squelch or the CTCSS switch is on. A key-up
// (the squelch opening, or the carrier rising tenfold while no tone is found) resets the tone
// detector; a carrier fallen tenfold below its key-up power makes it doubt an open tone.

#include <memory>

#include "vesk/internal/dsp/alghorithms/biquad/biquad.hpp"
#include "vesk/internal/dsp/alghorithms/ctcss.hpp"
#include "vesk/internal/dsp/alghorithms/deemphasis.hpp"
#include "vesk/internal/dsp/filters/dc_block.hpp"
#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/demodulators/nfmdemodulator.hpp"
#include "vesk/internal/dsp/modem/demodulators/params.hpp"

namespace vesk::dsp::modem::demodulators {

class DemodulatorNFM final : public Demodulator {
 public:
  explicit DemodulatorNFM(const Params& params);

  void Demodulate(Signal* signal) override;
  ModulationType Modulation() const override { return 6; }
  void SetMinSampleRate(double hz) override;
  void SetCTCSSEnabled(bool on) override;
  void SetCTCSSIndex(int64_t index) override;
  void SetSquelchEnabled(bool on) override;
  void SetSquelchThreshold(double db) override { nfmDemod_.SetSquelchThreshold(db); }

  const NfmDemodulator& Discriminator() const { return nfmDemod_; }
  const alghorithms::DetectorCTCSS& Detector() const { return ctcssDetector_; }
  const alghorithms::biquad::Biquad& Notch() const { return ctcssBlock_; }
  int64_t CtcssIndex() const { return ctcssIndex_; }
  double SampleRate() const { return sampleRate_; }

 private:
  void retune();
  // The detector's floor in the units of the audio it weighs.
  double ctcssFloor() const;

  NfmDemodulator nfmDemod_;
  filters::DcBlock dcBlock_;
  alghorithms::DeEmphasis deemphasis_;
  double sampleRate_ = 48000;
  alghorithms::biquad::Biquad ctcssBlock_{true};
  alghorithms::DetectorCTCSS ctcssDetector_;
  int64_t ctcssIndex_ = 0;
  double keyUpPower_ = 0;  // the block's mean power at the last key-up
  bool squelch_ = false;
  bool ctcss_ = false;
};

std::unique_ptr<Demodulator> NewDemodulatorNFM(const Params& params);

}  // namespace vesk::dsp::modem::demodulators
