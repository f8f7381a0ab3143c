/*
 * Declares a modulator that owns its band-pass and its oscillator, both of which carry state from
 * piece to piece, so one object serves one continuous signal.
 */
#pragma once
// DIG (modes 8 and 9): as SSB, then shifted by the offset (the user's, unchanged).

#include <memory>

#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"
#include "vesk/internal/dsp/heterodyne.hpp"
#include "vesk/internal/dsp/modem/modulators/modulator.hpp"

namespace vesk::dsp::modem::modulators {

class DIG final : public Modulator {
 public:
  // The coefficient is accepted but has no effect; the gain is fixed at about 1.415.
  DIG(ModulationType mode, double rateHz, double low, double high, double offsetHz, double taps,
      double coefficient);

  void Modulate(std::span<std::complex<double>> piece) override;
  ModulationType Modulation() const override { return mType_; }
  void SetFcs(double low, double high) override;
  void SetTaps(double taps) override;
  void SetOffset(double hz) override;

  double Fc1() const { return fc1_; }
  double Fc2() const { return fc2_; }
  const Heterodyne& Oscillator() const { return heterodyne_; }

 private:
  std::unique_ptr<filters::FastFIR> filter_;
  // The rate here is only a start value; the constructor replaces it with the checked one.
  Heterodyne heterodyne_{48000};
  double coeff_;
  // Must stay declared before fc1_ and fc2_, whose initial values are divided by it.
  double sampleRate_;
  double taps_ = 800;
  ModulationType mType_;
  double fc1_, fc2_;
};

std::unique_ptr<Modulator> NewDIG(ModulationType mode, double rateHz, double low, double high,
                                  double offsetHz, double taps, double coefficient);

}  // namespace vesk::dsp::modem::modulators
