/*
 * Makes an AM signal by scaling the audio, adding a constant carrier and band-passing the sum. The
 * setters change the scale and carrier, retune the filter or replace it, and each returns early
 * when nothing changes. Unusable values are logged and leave the last good setting in force. SAM
 * forwards to an AM of its own.
 */
#include "vesk/internal/dsp/modem/modulators/am.hpp"

#include <cmath>

#include "vesk/internal/dsp/modem/modulators/validate.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::modulators {
namespace {
constexpr auto kWindow = alghorithms::WindowType::BlackmanNuttall;
}

AM::AM(double rateHz, double cutoffHz, double index, double taps)
    : sampleRate_(usableSampleRate("NewAM", rateHz)) {
  // These literals match the initial taps_ and fc_, so a setter that returns early below leaves
  // the filter and the fields in agreement. The filter has to exist before SetBandwidth, which
  // retunes it.
  fir_ = std::make_unique<filters::FastFIR>(kPieceLength, 800, kWindow, -6000 / sampleRate_,
                                            6000 / sampleRate_);
  // Needed before the setters: an index of 1 equals the initial coefficient, so SetIndexModulation
  // returns early and the scale would stay 0.
  derive();
  SetBandwidth(cutoffHz);
  SetIndexModulation(index);
  SetTaps(taps);
}

void AM::derive() {
  // Scale and carrier add up to 1, so audio at +1 peaks at 1. Index 0.5 gives 0.375 and 0.625, and
  // audio at -1 then leaves 0.25.
  indexModulationScale_ = 0.25 + 0.25 * indexModulationCoeff_;
  indexModulationOffset_ = 1 - indexModulationScale_;
  logs::Debugf("Index modulation scale: %v, offset: %v\n", indexModulationScale_,
               indexModulationOffset_);
}

void AM::Modulate(std::span<std::complex<double>> piece) {
  // Only the real part is audio (the transmitter hands mono as (x, x)): audio in quadrature
  // would bend the envelope that an ordinary receiver detects.
  const double scale = indexModulationScale_, offset = indexModulationOffset_;
  for (auto& s : piece) {
    // A sample that is not finite in either part counts as silence and sends the bare carrier; a
    // NaN let through would stay in the filter's overlap memory.
    const double x = std::isfinite(s.real()) && std::isfinite(s.imag()) ? s.real() : 0.0;
    s = {x * scale + offset, 0.0};
  }
  fir_->Process(piece);
}

void AM::SetBandwidth(double cutoffHz) {
  if (std::isnan(cutoffHz)) {
    logs::Errorf("AM:SetBandwidth:cutoff %v is not a number, keeping %v", cutoffHz, fc_);
    return;
  }
  const double fc = utils::Clamp(cutoffHz, -20000.0, 20000.0);
  if (utils::FuzzyCompare(fc, fc_)) return;
  fc_ = fc;
  logs::Debugf("am fc: %v\n", fc_);
  fir_->SetBandwidth(-fc_ / sampleRate_, fc_ / sampleRate_);
}

void AM::SetIndexModulation(double index) {
  if (std::isnan(index)) {
    logs::Errorf("AM:SetIndexModulation:coefficient %v is not a number, keeping %v", index,
                 indexModulationCoeff_);
    return;
  }
  index = utils::Clamp(index, 0.0, 1.0);
  if (utils::FuzzyCompare(index, indexModulationCoeff_)) return;
  indexModulationCoeff_ = index;
  derive();
}

void AM::SetTaps(double taps) {
  const auto [ok, value] = validTaps(taps);
  if (!ok) {
    logs::Errorf("AM:SetTaps:taps %v is not usable, keeping %v", taps, taps_);
    return;
  }
  if (value == taps_) return;
  taps_ = value;
  // The fraction is cut off for the filter but kept in taps_: 800.9 builds 800 taps. The new
  // filter does not take over the old one's signal memory.
  fir_ = std::make_unique<filters::FastFIR>(kPieceLength, static_cast<int64_t>(taps_), kWindow,
                                            -fc_ / sampleRate_, fc_ / sampleRate_);
}

void AM::Clear() { fir_->Clear(); }

std::unique_ptr<Modulator> NewAM(double rateHz, double cutoffHz, double index, double taps) {
  return std::make_unique<AM>(rateHz, cutoffHz, index, taps);
}

std::unique_ptr<Modulator> NewSAM(double rateHz, double cutoffHz, double index, double taps) {
  return std::make_unique<SAM>(rateHz, cutoffHz, index, taps);
}

}  // namespace vesk::dsp::modem::modulators
