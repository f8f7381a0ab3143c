/*
 * Turns the audio in the real parts of a piece into a frequency-modulated complex signal, in
 * place. Each sample advances a running phase, the phase becomes a unit-length vector, and the
 * result passes through the band filter and then the start-up fade. The setters keep values in Hz
 * and derive filter edges and phase step from the current rate.
 */
#include "vesk/internal/dsp/modem/modulators/nfm.hpp"

#include <cmath>
#include <numbers>

#include "vesk/internal/dsp/modem/modulators/validate.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::modulators {
namespace {
constexpr auto kWindow = alghorithms::WindowType::BlackmanNuttall;
constexpr double kPi = std::numbers::pi;
}  // namespace

// The filter must exist before SetFc, which writes to it. Its starting edges and the starting step
// match the 12500 and 6250 Hz field defaults, so a NaN argument leaves a consistent object.
Nfm::Nfm(double rateHz, double cutoffHz, double deviationHz, double taps)
    : sampleRate_(usableSampleRate("NewNfm", rateHz)),
      step_(6250 / sampleRate_ * kPi),
      fir_(std::make_unique<filters::FastFIR>(kPieceLength, 800, kWindow, -12500 / sampleRate_,
                                              12500 / sampleRate_)),
      front_(sampleRate_) {
  front_.SetHangTime(5);
  front_.SetTau(10);
  SetFc(cutoffHz);
  SetDeviation(deviationHz);
  SetTaps(taps);
}

void Nfm::Modulate(std::span<std::complex<double>> piece) {
  double phase = phase_;
  for (auto& s : piece) {
    // A non-finite sample counts as 0 and holds the phase; one NaN added to the sum would stay in
    // phase_ for good.
    const double a = std::isfinite(s.real()) && std::isfinite(s.imag()) ? s.real() : 0;
    phase += a * step_;
    s = {std::cos(phase), std::sin(phase)};
  }
  // Carried into the next piece so the phase does not jump; dropping whole turns leaves sine and
  // cosine unchanged.
  phase_ = std::fmod(phase, 2 * kPi);
  fir_->Process(piece);
  front_.Process(piece);
}

void Nfm::SetFc(double hz) {
  if (std::isnan(hz)) {
    logs::Errorf("Nfm:SetFc:cutoff %v is not a number, keeping %v", hz, fc_);
    return;
  }
  fc_ = utils::Clamp(hz, 1000.0, 15000.0);
  fir_->SetBandwidth(-fc_ / sampleRate_, fc_ / sampleRate_);
}

void Nfm::SetDeviation(double hz) {
  if (std::isnan(hz)) {
    logs::Errorf("Nfm:SetDeviation:deviation %v is not a number, keeping %v", hz, deviation_);
    return;
  }
  deviation_ = utils::Clamp(hz, 3000.0, 12000.0);
  // 6250 Hz at 48000 gives about 0.409 rad per unit, so an input of 2 turns 0.818 rad per sample,
  // which is 6250 Hz.
  step_ = deviation_ / sampleRate_ * kPi;
}

void Nfm::SetTaps(double taps) {
  const auto [ok, value] = validTaps(taps);
  if (!ok) {
    logs::Errorf("Nfm:SetTaps:taps %v is not usable, keeping %v", taps, taps_);
    return;
  }
  if (value == taps_) return;
  taps_ = value;
  fir_ = std::make_unique<filters::FastFIR>(kPieceLength, static_cast<int64_t>(taps_), kWindow,
                                            -fc_ / sampleRate_, fc_ / sampleRate_);
}

void Nfm::SetSampleRate(double hz) {
  if (!std::isfinite(hz) || hz <= 0) {
    logs::Errorf("Nfm:SetSampleRate:sample rate %v is not usable, keeping %v", hz, sampleRate_);
    return;
  }
  if (utils::FuzzyCompare(hz, sampleRate_)) return;
  sampleRate_ = hz;
  front_.SetSampleRate(hz);
  step_ = deviation_ / sampleRate_ * kPi;
  fir_->SetBandwidth(-fc_ / sampleRate_, fc_ / sampleRate_);
}

std::unique_ptr<Modulator> NewNfm(double rateHz, double cutoffHz, double deviationHz, double taps) {
  return std::make_unique<Nfm>(rateHz, cutoffHz, deviationHz, taps);
}

}  // namespace vesk::dsp::modem::modulators
