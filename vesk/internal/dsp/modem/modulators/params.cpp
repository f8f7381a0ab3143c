/*
 * Builds the default parameter sets, dividing the sideband and digital edges by the rate: 2700 Hz
 * at 48000 becomes 0.05625.
 */
#include "vesk/internal/dsp/modem/modulators/params.hpp"

#include <cmath>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::modulators {

Params NewParams(double rateHz) {
  double r = rateHz;
  if (!std::isfinite(r) || r <= 0) {
    logs::Errorf("modulators:NewParams:sample rate %v is not usable, normalizing bands by %v", r,
                 48000.0);
    r = 48000;
  }
  // Am and Nfm keep their struct defaults, which are in Hz and need no rate.
  Params p;
  p.Lsb = SSBParams{10 / r, 2700 / r, 1, 800};
  p.Usb = SSBParams{-10 / r, -2700 / r, 1, 800};
  p.Digl = DIGParams{10 / r, 2700 / r, 0, 800, 1};
  p.Digu = DIGParams{10 / r, 2700 / r, 0, 800, 1};
  return p;
}

}  // namespace vesk::dsp::modem::modulators
