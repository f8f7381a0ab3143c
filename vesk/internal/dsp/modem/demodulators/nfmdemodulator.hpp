#pragma once
// NfmDemodulator: the discriminator of the narrow-FM chain, a phase-locked loop (3 kHz loop
// gain) whose frequency, less its slow AFC copy and scaled, is the audio (the de-emphasis of the
// chain integrates it again), with a carrier squelch ramped by 2 ms attack and release.
// Thread-safety: none; part of DemodulatorNFM.

#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"

namespace vesk::dsp::modem::demodulators {

class NfmDemodulator {
 public:
  // 48000 Hz, deviation 6250 Hz, threshold -80 dB, muted, squelch gain not applied.
  NfmDemodulator();

  void Demodulate(std::span<std::complex<double>> block);
  void SetDestinationSampleRate(double hz);
  void SetDeviation(double hz);
  // Not finite is logged and kept; clamped to -180..0 dB.
  void SetSquelchThreshold(double db);
  void SetSquelchOn(bool on) { squelchOn_ = on; }
  ModulationType Modulation() const { return 6; }

  double SampleRate() const { return sampleRate_; }
  double Threshold() const { return squelch_; }
  double FrequencyRad() const { return freq_; }
  bool Mute() const { return mute_; }
  bool SquelchOn() const { return squelchOn_; }
  double NowGain() const { return nowGain_; }
  // The mean power of the last block.
  double Power() const { return power_; }
  // The output per Hz by which the instantaneous frequency moves from one sample to the next
  // (what the AFC leaves of the loop's frequency, scaled): the same at any rate.
  double StepGain() const;

 private:
  void init();

  double sampleRate_ = 48000;
  double deviation_ = 6250;  // Hz
  double phase_ = 0;         // rad
  double freq_ = 0;          // rad per sample
  double alpha_ = 0, beta_ = 0;
  double afc_ = 0;
  double gain_ = 0;
  double nowGain_ = 1;
  double attack_ = 0, release_ = 0;
  double squelch_ = -80;                     // dB
  double squelchAmp_ = 0, squelchAmp2_ = 0;  // opening and closing mean power
  double power_ = 0;                         // of the last block
  bool squelchOn_ = false;
  bool mute_ = true;
};

}  // namespace vesk::dsp::modem::demodulators
