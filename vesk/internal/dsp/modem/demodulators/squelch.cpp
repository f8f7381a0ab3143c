/*
 * Decides from each block's mean power whether the squelch is open. SetThreshold derives the two
 * levels, Target moves the state between them and returns the gain that Step then approaches.
 */
#include "vesk/internal/dsp/modem/demodulators/squelch.hpp"

#include <cmath>
#include <string>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::demodulators {

PowerSquelch::PowerSquelch(std::string_view owner, double nowGain)
    : owner_(owner), nowGain_(nowGain) {
  levels();
}

void PowerSquelch::levels() {
  // Mean power, hence the doubled dB: a threshold of -50 closes below -51 dB and opens above -49.
  amplitudeMin_ = std::pow(10.0, (2 * threshold_ - 2) * 0.05);
  amplitudeMax_ = std::pow(10.0, (2 * threshold_ + 2) * 0.05);
}

void PowerSquelch::SetThreshold(double db) {
  if (!std::isfinite(db)) {
    logs::Errorf(
        std::string(owner_) + ":SetSquelchThreshold:threshold %v is not finite, keeping %v dB", db,
        threshold_);
    return;
  }
  threshold_ = utils::Clamp(db, -150.0, 0.0);
  levels();
}

double PowerSquelch::Target(double power) {
  if (!mute_) {
    if (power < amplitudeMin_) {
      mute_ = true;
      return 1e-7;
    }
    // Between the levels an open squelch stays open.
    return 1;
  }
  if (power > amplitudeMax_) {
    mute_ = false;
    return 1;
  }
  return 1e-7;
}

}  // namespace vesk::dsp::modem::demodulators
