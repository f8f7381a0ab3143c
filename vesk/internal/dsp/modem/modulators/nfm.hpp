#pragma once
// Nfm (mode 6): phase modulation by the running sum of the audio (an input of +-2 gives the full
// deviation), band-passed to +-cut-off, then faded in: 5 ms of silence and a 10 ms rise, once
// per modulator object.

#include <memory>

#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"
#include "vesk/internal/dsp/modem/modulators/modulator.hpp"
#include "vesk/internal/dsp/smoother/front.hpp"

namespace vesk::dsp::modem::modulators {

class Nfm final : public Modulator {
 public:
  Nfm(double rateHz, double cutoffHz, double deviationHz, double taps);

  void Modulate(std::span<std::complex<double>> piece) override;
  ModulationType Modulation() const override { return 6; }
  void SetFc(double hz) override;
  void SetDeviation(double hz) override;
  void SetTaps(double taps) override;
  void SetSampleRate(double hz);

  double Fc() const { return fc_; }
  double Deviation() const { return deviation_; }
  double Step() const { return step_; }
  int64_t FilterTaps() const { return fir_->Taps(); }

 private:
  double sampleRate_;
  double fc_ = 12500;        // Hz
  double deviation_ = 6250;  // Hz
  double taps_ = 800;
  double phase_ = 0;  // rad
  double step_;       // rad per unit of input
  std::unique_ptr<filters::FastFIR> fir_;
  smoother::SmoothFront front_;
};

std::unique_ptr<Modulator> NewNfm(double rateHz, double cutoffHz, double deviationHz, double taps);

}  // namespace vesk::dsp::modem::modulators
