#pragma once
// The 24-byte discovery packet exchanged with the radios: every field little-endian, packed
// with no gaps, in this order.
// Thread-safe: a plain value.

#include <cstddef>
#include <cstdint>

namespace kindrel::models {

inline constexpr size_t kDiscoverSize = 24;  // bytes on the wire
inline constexpr uint16_t kDiscoverRequest = 0x1A00;
inline constexpr uint16_t kDiscoverReply = 0x1A01;

struct Discover {
  uint16_t Product = 0;
  uint16_t Cmd = 0;
  uint32_t Serial = 0;
  uint16_t Date = 0;  // part of the serial text: wire byte 8 is printed first
  uint32_t Ip = 0;
  uint32_t StaticIp = 0;  // the device's address: wire byte 14 is the first number
  uint16_t Port = 0;
  uint16_t Mode = 0;
  uint16_t Crc = 0;

  friend bool operator==(const Discover&, const Discover&) = default;
};

}  // namespace kindrel::models
