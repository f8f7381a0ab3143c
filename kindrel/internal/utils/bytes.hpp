#pragma once
// Packing of the discovery packet and its checksum. CalcCrc32 is, the name notwithstanding, no
// CRC: the twelve little-endian 16-bit words of the packet with its Crc field as 0, added with
// end-around carry and inverted (the Internet checksum).
// Thread-safe: pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kindrel/internal/models/discover.hpp"

namespace kindrel::utils {

using DiscoverBytes = std::array<uint8_t, models::kDiscoverSize>;

DiscoverBytes ToBytes(const models::Discover& packet);
// The packet of the first 24 bytes; nothing when there are fewer.
std::optional<models::Discover> FromBytes(std::span<const uint8_t> bytes);
// The checksum of the packet with Crc taken as 0.
uint16_t CalcCrc32(const models::Discover& packet);

}  // namespace kindrel::utils
