#pragma once
// CRC-32 of IEEE 802.3 (CRC-32/ISO-HDLC, as in zlib and PNG): reflected polynomial 0xEDB88320,
// register preset to all ones, result complemented. "123456789" gives 0xCBF43926.
// Thread-safe: pure functions.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::utils {

// The standard 256-entry table of the reflected polynomial, for code that updates a register
// byte by byte: register = (register >> 8) ^ kCrcTable[(register ^ byte) & 0xFF].
extern const std::array<uint32_t, 256> kCrcTable;

uint32_t CRC32(std::span<const uint8_t> bytes);
uint32_t CRC32(std::string_view bytes);

}  // namespace vesk::utils
