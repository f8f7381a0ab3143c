#include "vesk/internal/dsp/modem/demodulators/nfm.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::demodulators {
namespace {
// The share of the tone band's power the selected tone must carry.
constexpr double kCtcssLevel = 0.3;
// The deviation below which no tone counts as present (see the detector's header).
constexpr double kCtcssFloorHz = 60;
// The rise of a block's power over the last one's that counts as a key-up.
constexpr double kKeyUpRise = 10;
}  // namespace

DemodulatorNFM::DemodulatorNFM(const Params& params) {
  nfmDemod_.SetDestinationSampleRate(48000);
  deemphasis_.SetSampleRate(48000);
  deemphasis_.SetTau(2000);
  ctcssDetector_.Design(0, 48000, kCtcssLevel, ctcssFloor());
  dcBlock_.SetSampleRate(48000);
  dcBlock_.SetTau(50);
  ctcssBlock_.SetParam(alghorithms::biquad::FilterType::Notch, alghorithms::CTCSS[0] / 48000.0, 10,
                       0);
  SetMinSampleRate(params.LowestSampleRate);
  squelch_ = params.SquelchEnabled;
  nfmDemod_.SetSquelchOn(squelch_ || ctcss_);
  nfmDemod_.SetSquelchThreshold(params.SquelchThreshold);
  SetCTCSSEnabled(params.CtcssEnabled);
  SetCTCSSIndex(params.CtcssIndex);
}

// The detector weighs the de-emphasised audio, which sums the discriminator's steps: for tones
// well above the de-emphasis corner (3.8 Hz) a deviation of 1 Hz gives StepGain x b0.
double DemodulatorNFM::ctcssFloor() const {
  return kCtcssFloorHz * nfmDemod_.StepGain() * deemphasis_.B0();
}

void DemodulatorNFM::retune() {
  ctcssDetector_.Design(static_cast<int>(ctcssIndex_), sampleRate_, kCtcssLevel, ctcssFloor());
  ctcssBlock_.SetParam(alghorithms::biquad::FilterType::Notch,
                       alghorithms::CTCSS[static_cast<size_t>(ctcssIndex_)] / sampleRate_, 10, 0);
}

void DemodulatorNFM::Demodulate(Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("DemodulatorNFM:Demodulate:nil signal");
    return;
  }
  const bool wasMuted = nfmDemod_.Mute();
  const double lastPower = nfmDemod_.Power();
  nfmDemod_.Demodulate(*signal);
  const double power = nfmDemod_.Power();
  // A carrier that opens the squelch, or that rises tenfold out of the noise while no tone is
  // found, is a new transmission: the detector weighs it alone, from when the band has settled.
  if ((wasMuted && !nfmDemod_.Mute()) ||
      (ctcssDetector_.Mute() && power > kKeyUpRise * lastPower)) {
    ctcssDetector_.Reset();
    keyUpPower_ = power;
  }
  // Fallen as far below its key-up, the carrier may be gone: the tone must then show as at opening.
  ctcssDetector_.SetCarrierDoubtful(power * kKeyUpRise < keyUpPower_);
  // The detector weighs the de-emphasised audio, where the tone stands at its deviation; before
  // it, the discriminator's output rises with frequency and voice dwarfs the tone.
  deemphasis_.Process(*signal);
  if (ctcss_) {
    ctcssDetector_.Process(*signal);
    ctcssBlock_.Process(*signal);
  }
  dcBlock_.Process(*signal);
}

void DemodulatorNFM::SetMinSampleRate(double hz) {
  if (!std::isfinite(hz) || hz <= 0) {
    logs::Errorf("DemodulatorNFM:SetMinSampleRate:sample rate %v is not usable, keeping %v", hz,
                 sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(hz, sampleRate_)) return;
  sampleRate_ = hz;
  nfmDemod_.SetDestinationSampleRate(hz);
  deemphasis_.SetSampleRate(hz);
  dcBlock_.SetSampleRate(hz);
  retune();
}

void DemodulatorNFM::SetCTCSSEnabled(bool on) {
  ctcss_ = on;
  logs::Infof("CTCSS ENABLED WAS SET %v", on);
  nfmDemod_.SetSquelchOn(squelch_ || ctcss_);
  ctcssBlock_.SetEnable(on);
}

void DemodulatorNFM::SetCTCSSIndex(int64_t index) {
  if (index < 0 || index > 41) {
    logs::Errorf("error set ctcss index: %v\n", index);
    return;
  }
  ctcssIndex_ = index;
  logs::Infof("CTCSS INDEX WAS SET %v", index);
  retune();
}

void DemodulatorNFM::SetSquelchEnabled(bool on) {
  squelch_ = on;
  nfmDemod_.SetSquelchOn(squelch_ || ctcss_);
}

std::unique_ptr<Demodulator> NewDemodulatorNFM(const Params& params) {
  return std::make_unique<DemodulatorNFM>(params);
}

}  // namespace vesk::dsp::modem::demodulators
