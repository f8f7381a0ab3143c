#pragma once
// Small control payloads: bandscope control, antenna selection, external control lines and the
// thermostat. Frequencies are hertz in memory and tenths of a hertz on the wire.
// Thread-safety: plain values owned by one task.

#include <array>
#include <cstdint>

#include "vesk/internal/device/commands/fields/record.hpp"

namespace vesk::device::commands::fields {

// Bandscope control: byte 0 enable, 1 decimation, 2 zero, 3-10 u64 tenths of Hz.
struct BsCtrl final : udpCommands::Field {
  VESK_FIXED_FIELD(11)
  bool Enable = false;
  uint8_t Decimate = 0;
  double Frequency = 0;  // Hz
};

// The older firmware's layout: two zero bytes before the frequency at byte 4.
struct BandscopeLegacy final : udpCommands::Field {
  VESK_FIXED_FIELD(12)
  bool Enable = false;
  uint8_t Decimate = 0;
  double Frequency = 0;  // Hz
};

// Tenths of a hertz as the bandscope records write them: negative and NaN give 0.
uint64_t BandscopeTenthsOfHz(double hz);

struct AntDataFw93 final : udpCommands::Field {
  VESK_FIXED_FIELD(2)
  uint8_t Rx = 0;  // antenna port numbers
  uint8_t Tx = 0;
};

// 26 raw bytes sent as they are.
struct ExtCtrlData final : udpCommands::Field {
  VESK_FIXED_FIELD(26)
  std::array<uint8_t, 26> Data{};
};

struct ExtCtrlTavr2 final : udpCommands::Field {
  VESK_FIXED_FIELD(4)
  uint16_t Rx = 0;
  uint16_t Tx = 0;
};

struct ThermostatFw93 final : udpCommands::Field {
  VESK_FIXED_FIELD(3)
  bool Enabled = false;
  uint8_t Low = 0;   // degrees
  uint8_t High = 0;  // degrees
};

// High = min(high, 255); Low = min(low, 255) when below High, else High - 1 (0 when High is 0).
ThermostatFw93 NewThermostatFw93(bool enabled, uint16_t low, uint16_t high);

}  // namespace vesk::device::commands::fields
