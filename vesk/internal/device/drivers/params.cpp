#include "vesk/internal/device/drivers/params.hpp"

namespace vesk::device::drivers {

Params NewParams() {
  constexpr double kStartHz = 1'900'000;
  Params p;
  p.receivers = 1;
  p.rxFrequency.fill(kStartHz);
  // As the record is first made; the Fw93 drivers replace it with ten times receiver 0's
  // frequency, their unit being tenths of Hz.
  p.txFrequency = kStartHz;
  return p;
}

}  // namespace vesk::device::drivers
