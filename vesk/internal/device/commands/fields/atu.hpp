#pragma once
// The antenna tuner's records, read from the radio and also sent to the user as JSON.
// Thread-safety: plain values owned by one task.

#include <cstdint>
#include <string>

#include "vesk/internal/device/commands/fields/record.hpp"

namespace vesk::device::commands::fields {

struct AtuParam final : udpCommands::Field {
  VESK_FIXED_FIELD(6)
  // True when L, C and Direct are all 0.
  bool IsDefault() const { return L == 0 && C == 0 && Direct == 0; }
  // {"l":..,"c":..,"direct":..}
  std::string Json() const;

  uint16_t L = 0;
  uint16_t C = 0;
  uint8_t Direct = 0;
};

struct Vek1AtuParam final : udpCommands::Field {
  VESK_FIXED_FIELD(8)
  // {"L":..,"C":..,"RxBypass":..,"TxBypass":..,"Direct":..,"Tx":..,"Reserver":..}
  std::string Json() const;

  uint8_t L = 0;
  uint8_t C = 0;
  uint8_t RxBypass = 0;
  uint8_t TxBypass = 0;
  uint8_t Direct = 0;
  uint8_t Tx = 0;
  uint16_t Reserver = 0;
};

struct AtuInfo final : udpCommands::Field {
  VESK_FIXED_FIELD(10)
  // {"id":..,"boot":..,"version":..,"revision":..,"serial":..,"date":..}
  std::string Json() const;

  uint8_t Id = 0;
  uint8_t Boot = 0;
  uint8_t Version = 0;
  uint8_t Revision = 0;
  uint32_t Serial = 0;
  uint16_t Date = 0;
};

}  // namespace vesk::device::commands::fields
