#pragma once
// SSB (modes 3 and 4): the band-pass selects fc1..fc2 of the complex transmit audio (fractions
// of the rate; the defaults put LSB at +10..+2700 Hz and USB at -10..-2700 Hz), then a fixed
// gain of +3.015 dB.

#include <memory>

#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"
#include "vesk/internal/dsp/modem/modulators/modulator.hpp"

namespace vesk::dsp::modem::modulators {

class SSB final : public Modulator {
 public:
  // The coefficient argument is carried by the parameter set but a fixed gain applies.
  SSB(ModulationType mode, double rateHz, double low, double high, double coefficient, double taps);

  void Modulate(std::span<std::complex<double>> piece) override;
  ModulationType Modulation() const override { return mType_; }
  void SetFcs(double low, double high) override;
  void SetTaps(double taps) override;

  double Fc1() const { return fc1_; }
  double Fc2() const { return fc2_; }
  double Coeff() const { return coeff_; }
  int64_t FilterTaps() const { return filter_->Taps(); }

 private:
  std::unique_ptr<filters::FastFIR> filter_;
  double coeff_;
  double taps_ = 800;
  double sampleRate_;
  ModulationType mType_;
  double fc1_, fc2_;  // fractions of the rate
};

std::unique_ptr<Modulator> NewSSB(ModulationType mode, double rateHz, double low, double high,
                                  double coefficient, double taps);

// The filtering and gain shared with DIG.
namespace detail {
void setFcs(const char* type, filters::FastFIR& filter, double* fc1, double* fc2, double low,
            double high);
void setTaps(const char* type, std::unique_ptr<filters::FastFIR>& filter, double* storedTaps,
             double taps, double fc1, double fc2);
}  // namespace detail

}  // namespace vesk::dsp::modem::modulators
