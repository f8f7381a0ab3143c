/*
 * Filters complex audio to one band and scales it by a fixed gain, in place. The setters delegate
 * to helpers in detail that validate first and then change the stored value and the filter
 * together, so the two agree.
 */
#include "vesk/internal/dsp/modem/modulators/ssb.hpp"

#include <cmath>
#include <string>

#include "vesk/internal/dsp/modem/modulators/validate.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::modulators {
namespace {
constexpr auto kWindow = alghorithms::WindowType::BlackmanNuttall;
}

namespace detail {

// Both edges change or neither does; one non-finite value refuses the pair.
void setFcs(const char* type, filters::FastFIR& filter, double* fc1, double* fc2, double low,
            double high) {
  if (!std::isfinite(low) || !std::isfinite(high)) {
    logs::Errorf(std::string(type) + ":SetFcs:cutoffs %v and %v must be finite, keeping %v and %v",
                 low, high, *fc1, *fc2);
    return;
  }
  *fc1 = low;
  *fc2 = high;
  filter.SetBandwidth(low, high);
}

// Takes the edges because a new length means building a new filter. An unchanged length returns
// early and keeps the running filter with its state. A fraction is stored but cut for the filter,
// so 800.5 builds 800 taps.
void setTaps(const char* type, std::unique_ptr<filters::FastFIR>& filter, double* storedTaps,
             double taps, double fc1, double fc2) {
  const auto [ok, value] = validTaps(taps);
  if (!ok) {
    logs::Errorf(std::string(type) + ":SetTaps:taps %v is not usable, keeping %v", taps,
                 *storedTaps);
    return;
  }
  if (value == *storedTaps) return;
  *storedTaps = value;
  filter = std::make_unique<filters::FastFIR>(kPieceLength, static_cast<int64_t>(value), kWindow,
                                              fc1, fc2);
}

}  // namespace detail

SSB::SSB(ModulationType mode, double rateHz, double low, double high, double /*coefficient*/,
         double taps)
    : coeff_(std::pow(10.0, 0.15075)),
      sampleRate_(usableSampleRate("NewSSB", rateHz)),
      mType_(mode),
      fc1_(-3000 / sampleRate_),
      fc2_(3000 / sampleRate_) {
  // Built here and not in the initialiser list, because filter_ is declared ahead of fc1_ and fc2_
  // and would be initialised before them.
  filter_ = std::make_unique<filters::FastFIR>(kPieceLength, 800, kWindow, fc1_, fc2_);
  SetFcs(low, high);
  SetTaps(taps);
}

void SSB::Modulate(std::span<std::complex<double>> piece) {
  filter_->Process(piece);
  for (auto& s : piece) s *= coeff_;
}

void SSB::SetFcs(double low, double high) {
  detail::setFcs("SSB", *filter_, &fc1_, &fc2_, low, high);
}

void SSB::SetTaps(double taps) { detail::setTaps("SSB", filter_, &taps_, taps, fc1_, fc2_); }

std::unique_ptr<Modulator> NewSSB(ModulationType mode, double rateHz, double low, double high,
                                  double coefficient, double taps) {
  return std::make_unique<SSB>(mode, rateHz, low, high, coefficient, taps);
}

}  // namespace vesk::dsp::modem::modulators
