#pragma once
// What the antenna tuner's state machine needs of the transceiver it tunes: the drive level it
// lowers, ramps and restores, and the transmit frequency that picks the measuring power.
// Thread-safety: implementations guard themselves; the tuner calls from its loop task and from
// the user's command task.

#include <cstdint>

namespace vesk::device::drivers::tuner {

class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  virtual void SetTxPower(uint32_t level) = 0;
  // Hz.
  virtual double TxFrequency() = 0;
  virtual uint32_t TxPower() = 0;
};

}  // namespace vesk::device::drivers::tuner
