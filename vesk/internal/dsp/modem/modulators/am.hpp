#pragma once
// AM (mode 0) and SAM (mode 1, the same transmitter under another number): the real part of the
// audio scaled and lifted by a carrier, all on the in-phase part and nothing in quadrature
// (index 1: 0.5 and 0.5; index 0: 0.25 and 0.75), then band-passed to +-cut-off.

#include <memory>

#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"
#include "vesk/internal/dsp/modem/modulators/modulator.hpp"

namespace vesk::dsp::modem::modulators {

class AM : public Modulator {
 public:
  // rateHz, cut-off Hz, modulation index 0..1, taps.
  AM(double rateHz, double cutoffHz, double index, double taps);

  void Modulate(std::span<std::complex<double>> piece) override;
  ModulationType Modulation() const override { return 0; }
  void SetBandwidth(double cutoffHz) override;
  void SetIndexModulation(double index) override;
  void SetTaps(double taps) override;
  // Empties the band-pass's overlap memory.
  void Clear();

  double Fc() const { return fc_; }
  double Scale() const { return indexModulationScale_; }
  double Offset() const { return indexModulationOffset_; }
  double Taps() const { return taps_; }
  int64_t FilterTaps() const { return fir_->Taps(); }
  double SampleRate() const { return sampleRate_; }

 private:
  void derive();

  std::unique_ptr<filters::FastFIR> fir_;
  double fc_ = 6000;  // Hz
  double indexModulationCoeff_ = 1;
  double indexModulationScale_ = 0, indexModulationOffset_ = 0;
  double sampleRate_;
  double taps_ = 800;
};

class SAM final : public Modulator {
 public:
  SAM(double rateHz, double cutoffHz, double index, double taps)
      : am_(std::make_unique<AM>(rateHz, cutoffHz, index, taps)) {}

  void Modulate(std::span<std::complex<double>> piece) override { am_->Modulate(piece); }
  ModulationType Modulation() const override { return 1; }
  void SetBandwidth(double hz) override { am_->SetBandwidth(hz); }
  void SetIndexModulation(double index) override { am_->SetIndexModulation(index); }
  void SetTaps(double taps) override { am_->SetTaps(taps); }
  void Clear() { am_->Clear(); }
  const AM& Inner() const { return *am_; }

 private:
  std::unique_ptr<AM> am_;
};

std::unique_ptr<Modulator> NewAM(double rateHz, double cutoffHz, double index, double taps);
std::unique_ptr<Modulator> NewSAM(double rateHz, double cutoffHz, double index, double taps);

}  // namespace vesk::dsp::modem::modulators
