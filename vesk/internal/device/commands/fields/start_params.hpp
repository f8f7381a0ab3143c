#pragma once
// The stream start parameters of the three radio families.
// Thread-safety: plain values owned by one task.

#include <array>
#include <cstdint>

#include "vesk/internal/device/commands/fields/record.hpp"

namespace vesk::device::commands::fields {

struct StartParams final : udpCommands::Field {
  VESK_FIXED_FIELD(50)
  std::array<uint32_t, 8> TimeOuts{};
  uint32_t AudioCodec = 0;
  uint16_t Receivers = 0;
  std::array<uint16_t, 4> RxDecimation{};
  std::array<uint8_t, 4> RxGain{};
};

struct StartParamsTavr2 final : udpCommands::Field {
  VESK_FIXED_FIELD(10)
  uint16_t RxPort = 0;  // the host's local UDP ports
  uint16_t TxPort = 0;
  uint16_t AuPort = 0;
  uint8_t Channels = 0;
  uint8_t SampleRate = 0;  // rate code (SampleRateToId)
  bool Duplex = false;
  bool Enable = false;
};

struct OktStartParams final : udpCommands::Field {
  VESK_FIXED_FIELD(12)
  uint8_t Receivers = 0;
  uint8_t SampleRate = 0;  // rate code
  uint8_t SampleBits = 0;
  uint8_t Reserve = 0;
  std::array<uint8_t, 8> TimeOuts{};
};

}  // namespace vesk::device::commands::fields
