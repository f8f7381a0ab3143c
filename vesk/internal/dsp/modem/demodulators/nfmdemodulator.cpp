/*
 * Turns narrow-FM samples into audio with a phase-locked loop. Each block's mean power first
 * settles the mute state and one target gain; then each sample corrects the loop's phase and
 * frequency, and the frequency less its AFC copy becomes the output. Phase, frequency, AFC and
 * gain carry over between blocks. The constants derived in init depend on rate, deviation and
 * threshold, so the setters recompute them.
 */
#include "vesk/internal/dsp/modem/demodulators/nfmdemodulator.hpp"

#include <cmath>
#include <numbers>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::demodulators {
namespace {
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kAfcKeep = 0.9999;  // share of the loop's frequency the AFC takes per sample
}  // namespace

NfmDemodulator::NfmDemodulator() { init(); }

void NfmDemodulator::init() {
  alpha_ = 18849.55592153876 / sampleRate_;  // 2 pi 3000 Hz
  // A quarter of alpha squared makes the loop critically damped; at 48 kHz alpha is 0.393 and beta
  // 0.0386.
  beta_ = 0.25 * alpha_ * alpha_;
  gain_ = 2e7 * sampleRate_ / (kTwoPi * deviation_);
  attack_ = release_ = 1 - std::exp(-1000 / (2 * sampleRate_));
  // Twice the dB over 20 is a power ratio: a threshold of -80 opens above -79 dB and closes below
  // -81.
  squelchAmp_ = std::pow(10.0, (2 * squelch_ + 2) * 0.05);
  squelchAmp2_ = std::pow(10.0, (2 * squelch_ - 2) * 0.05);
}

// Rate and 2 pi cancel: 0.0001 x 2e7 / 6250 = 0.32 per Hz at the default deviation.
double NfmDemodulator::StepGain() const { return (1 - kAfcKeep) * gain_ * kTwoPi / sampleRate_; }

void NfmDemodulator::SetDestinationSampleRate(double hz) {
  if (!std::isfinite(hz) || hz <= 0 || utils::FuzzyCompare(hz, sampleRate_)) {
    if (!std::isfinite(hz) || hz <= 0) {
      logs::Errorf(
          "NfmDemodulator:SetDestinationSampleRate:sample rate %v is not usable, keeping %v", hz,
          sampleRate_);
    }
    return;
  }
  sampleRate_ = hz;
  init();
}

void NfmDemodulator::SetDeviation(double hz) {
  if (!std::isfinite(hz) || hz <= 0 || utils::FuzzyCompare(hz, deviation_)) {
    if (!std::isfinite(hz) || hz <= 0) {
      logs::Errorf("NfmDemodulator:SetDeviation:deviation %v is not usable, keeping %v", hz,
                   deviation_);
    }
    return;
  }
  deviation_ = hz;
  init();
}

void NfmDemodulator::SetSquelchThreshold(double db) {
  if (!std::isfinite(db)) {
    logs::Errorf("NfmDemodulator:SetSquelchThreshold:threshold %v is not finite, keeping %v dB", db,
                 squelch_);
    return;
  }
  db = utils::Clamp(db, -180.0, 0.0);
  if (utils::FuzzyCompare(db, squelch_)) return;
  squelch_ = db;
  squelchAmp_ = std::pow(10.0, (2 * squelch_ + 2) * 0.05);
  squelchAmp2_ = std::pow(10.0, (2 * squelch_ - 2) * 0.05);
}

void NfmDemodulator::Demodulate(std::span<std::complex<double>> block) {
  const double p = rmsPower(block);
  power_ = p;
  double target;
  // Tracked even with the squelch off, since DemodulatorNFM reads Mute to spot a key-up. Between
  // the two levels the state holds.
  if (mute_) {
    if (p > squelchAmp_) {
      mute_ = false;
      target = 1;
    } else {
      target = 1e-7;
    }
  } else if (p < squelchAmp2_) {
    mute_ = true;
    target = 1e-7;
  } else {
    target = 1;
  }
  double phase = phase_, freq = freq_, afc = afc_, nowGain = nowGain_;
  for (auto& s : block) {
    double re = s.real(), im = s.imag();
    // A NaN let through would stay in the phase and spoil every later block.
    if (!std::isfinite(re) || !std::isfinite(im)) re = im = 0;
    const double sn = std::sin(phase), cs = std::cos(phase);
    // The angle of the sample turned by the loop's phase, negated: zero when phase is minus the
    // signal's angle.
    const double err = std::atan2(-(sn * re + cs * im), cs * re - sn * im);
    freq = utils::Clamp(freq + beta_ * err, -1000.0, 1000.0);
    phase += alpha_ * err + freq;
    while (phase >= kTwoPi) phase -= kTwoPi;
    while (phase < 0) phase += kTwoPi;
    afc = kAfcKeep * freq + (1 - kAfcKeep) * afc;
    double g = (freq - afc) * gain_;
    if (squelchOn_) {
      const double h = target > nowGain ? release_ : attack_;
      nowGain = h * target + (1 - h) * nowGain;
      g *= nowGain;
    }
    s = {g, g};
  }
  phase_ = phase;
  freq_ = freq;
  afc_ = afc;
  nowGain_ = nowGain;
}

}  // namespace vesk::dsp::modem::demodulators
