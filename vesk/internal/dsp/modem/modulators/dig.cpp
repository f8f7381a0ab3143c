/*
 * Band-passes the audio, raises it by a fixed gain and shifts it in frequency, in place. The
 * cut-offs are fractions of the sample rate, while the offset is in Hz. The constructor sets up
 * filter and oscillator first and then applies the caller's values through the public setters.
 */
#include "vesk/internal/dsp/modem/modulators/dig.hpp"

#include <cmath>

#include "vesk/internal/dsp/modem/modulators/ssb.hpp"
#include "vesk/internal/dsp/modem/modulators/validate.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::modulators {

DIG::DIG(ModulationType mode, double rateHz, double low, double high, double offsetHz, double taps,
         double /*coefficient*/)
    : coeff_(std::pow(10.0, 0.15075)),
      sampleRate_(usableSampleRate("NewDIG", rateHz)),
      mType_(mode),
      fc1_(-3000 / sampleRate_),
      fc2_(3000 / sampleRate_) {
  // SetFcs dereferences the filter, so a starting one has to exist before the setters run.
  filter_ = std::make_unique<filters::FastFIR>(
      kPieceLength, 800, alghorithms::WindowType::BlackmanNuttall, fc1_, fc2_);
  heterodyne_.SetSampleRate(sampleRate_);
  SetFcs(low, high);
  SetTaps(taps);
  SetOffset(offsetHz);
}

void DIG::Modulate(std::span<std::complex<double>> piece) {
  // Filtering comes before the shift because the band describes the unshifted audio: with an
  // offset of 1000, a tone at 1500 Hz is filtered at 1500 and leaves at 500.
  filter_->Process(piece);
  for (auto& s : piece) s *= coeff_;
  heterodyne_.Process(piece);
}

void DIG::SetFcs(double low, double high) {
  detail::setFcs("DIG", *filter_, &fc1_, &fc2_, low, high);
}

void DIG::SetTaps(double taps) { detail::setTaps("DIG", filter_, &taps_, taps, fc1_, fc2_); }

void DIG::SetOffset(double hz) {
  if (!std::isfinite(hz)) {
    logs::Errorf("DIG:SetOffset:offset %v is not finite", hz);
    return;
  }
  heterodyne_.SetFrequency(hz);
}

std::unique_ptr<Modulator> NewDIG(ModulationType mode, double rateHz, double low, double high,
                                  double offsetHz, double taps, double coefficient) {
  return std::make_unique<DIG>(mode, rateHz, low, high, offsetHz, taps, coefficient);
}

}  // namespace vesk::dsp::modem::modulators
