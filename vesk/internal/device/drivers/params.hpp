#pragma once
// The stored state of every radio driver: what the user set, kept while the radio is stopped
// and replayed at each start, and the few values derived from it (the low-pass state, the
// preamp index last sent). One record per driver, guarded by that driver's lock.
// Thread-safety: a plain value; the owning driver's lock guards it.

#include <array>
#include <cstdint>

namespace vesk::device::drivers {

struct Params {
  bool started = false;                 // streaming runs: settings are sent only then
  int sampleRateId = 0;                 // index into the model's rate list, used by the next start
  std::array<double, 4> rxFrequency{};  // Hz, one per receiver slot
  int receivers = 0;                    // enabled receivers
  bool lnaEnabled = false;
  int32_t preampValue = 0;  // preamp index last sent to the radio; -1: nothing sent yet
  int32_t preampIndex = 0;  // wanted preamp index 0..3
  bool bsEnabled = false;
  double bsFrequency = 0;  // Hz: bandscope centre
  uint8_t bsDecimate = 0;  // bandscope decimation code, passed through unchanged
  int lpfMode = 0;         // 0 off, 1 on, 2 automatic; any other value acts as off
  uint32_t lpfState = 0;   // 1: filter on; what the radio was or will be told at the next start
  std::array<uint8_t, 2> extCtrls{};  // external control byte for receive [0] and transmit [1]
  int antennaRxId = 0;
  int antennaTxId = 0;
  bool txEnable = false;
  uint32_t txPower = 0;    // stored unchanged, sent limited to 255
  double txFrequency = 0;  // tenths of Hz
  bool paKey = false;
  bool extRef = false;
};

// One receiver, every slot and the transmit frequency at 1.9 MHz, everything else zero.
Params NewParams();

}  // namespace vesk::device::drivers
