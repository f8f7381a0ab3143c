#include "vesk/internal/device/drivers/params.hpp"

namespace vesk::device::drivers {

Params NewParams() {
  constexpr double kStartHz = 1'900'000;
  Params p;
  p.receivers = 1;
  p.rxFrequency.fill(kStartHz);
  // The model constructors turn this into tenths of Hz where their radio wants that unit.
  p.txFrequency = kStartHz;
  return p;
}

}  // namespace vesk::device::drivers
