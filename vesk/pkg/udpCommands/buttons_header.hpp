#pragma once
// The front-panel input frame: the device header's fields followed by the 32-bit input word.
// Not sent to the user.
// Thread-safety: a plain value owned by one task.

#include <array>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace vesk::udpCommands {

inline constexpr uint16_t kButtonsCmdId = 11;

class Buttons {
 public:
  static constexpr uint32_t kSize = 22;

  // The seven fields written back into the record's own 22-byte buffer.
  std::span<const uint8_t> Bytes();
  // Exactly 22 bytes, else "invalid bytes" and nothing changes.
  common::Status SetBytes(std::span<const uint8_t> frame);
  uint32_t Size() const { return kSize; }

  uint16_t Device = 0;
  uint16_t Cmd = 0;
  uint16_t Len = 0;
  uint32_t Addr = 0;
  uint32_t Status = 0;
  uint32_t Crc = 0;
  uint32_t Data = 0;

 private:
  std::array<uint8_t, kSize> buf_{};
};

}  // namespace vesk::udpCommands
