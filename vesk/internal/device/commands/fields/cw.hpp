#pragma once
// The CW keyer payloads: the user's keyer settings, their Fw93 firmware form, the external key
// state and keyed element lists.
// Thread-safety: plain values owned by one task.

#include <array>
#include <cstdint>
#include <vector>

#include "vesk/internal/device/commands/fields/record.hpp"

namespace vesk::device::commands::fields {

// The user's keyer settings as the user session passes them on: 13 u32.
struct SdrContinuosWave final : udpCommands::Field {
  VESK_FIXED_FIELD(52)
  uint32_t Enable = 0;
  uint32_t Iambic = 0;
  uint32_t RevPaddle = 0;
  uint32_t BreakInEna = 0;
  uint32_t BreakInterv = 0;
  uint32_t PttDelay = 0;
  uint32_t Type = 0;
  uint32_t Wpm = 0;
  uint32_t Freq = 0;  // Hz
  uint32_t Tau = 0;
  uint32_t Dot = 0;
  uint32_t Dash = 0;
  uint32_t Pause = 0;
};

struct CwParamFw93 final : udpCommands::Field {
  VESK_FIXED_FIELD(20)
  uint8_t Enable = 0;
  uint8_t Iambic = 0;
  uint8_t RevPaddle = 0;
  uint8_t BreakIn = 0;
  uint8_t BreakInterval = 0;
  uint8_t Tau = 0;
  uint16_t Freq = 0;  // Hz
  uint16_t Wpm = 0;
  uint16_t Dot = 0;
  uint16_t Dash = 0;
  uint16_t Pause = 0;
  uint16_t DashDeadZone = 0;
  uint16_t PttDelay = 0;
};

// External key state and its time.
struct CwExt final : udpCommands::Field {
  VESK_FIXED_FIELD(8)
  uint32_t Pressed = 0;
  uint32_t Ms = 0;  // milliseconds
};

struct CwExtKeyFw93 final : udpCommands::Field {
  VESK_FIXED_FIELD(4)
  bool Pressed = false;
  uint16_t Ms = 0;  // milliseconds
};

// One keyed element.
struct CwSign final : udpCommands::Field {
  VESK_FIXED_FIELD(4)
  uint8_t State = 0;
  uint8_t Type = 0;
  uint16_t Time = 0;
};

// Up to 20 keyed elements; Length is the payload size in bytes (4 per sign). A Length beyond
// 20 signs still never reads past them: the rest of the payload is zero.
struct CwSigns final : udpCommands::Field {
  static constexpr size_t kMaxSigns = 20;
  common::Status SetBytes(std::span<const uint8_t> data) override;
  uint32_t Size() const override { return Length; }
  void Put(std::span<uint8_t> out) const override;
  // The signs the payload carries: Length / 4, at most 20.
  size_t Count() const;

  std::array<CwSign, kMaxSigns> Signs{};
  uint16_t Length = 0;
};

// Keyed elements as u32 words.
struct CwSignsFw93 final : udpCommands::Field {
  common::Status SetBytes(std::span<const uint8_t> data) override;
  uint32_t Size() const override { return static_cast<uint32_t>(4 * Words.size()); }
  void Put(std::span<uint8_t> out) const override;

  std::vector<uint32_t> Words;
};

CwParamFw93 NewCwParamFw93(const SdrContinuosWave& cw);
CwExtKeyFw93 NewCwExtKeyFw93(const CwExt& ext);
// Each held sign as the word State | Type << 8 | Time << 16; words below 16 are dropped, so the
// result may be empty.
CwSignsFw93 NewCwSignsFw93(const CwSigns& signs);

}  // namespace vesk::device::commands::fields
