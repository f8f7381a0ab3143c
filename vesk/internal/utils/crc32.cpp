/*
 * Computes CRC-32 by feeding the bytes to zlib, and builds the lookup table for code that keeps
 * its own register.
 */
#include "vesk/internal/utils/crc32.hpp"

#include <zlib.h>

#include <limits>

namespace vesk::utils {

namespace {
constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One bit per step, lowest first. For i = 128, seven shifts give 1 and the eighth leaves the
    // polynomial itself.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
}  // namespace

const std::array<uint32_t, 256> kCrcTable = makeTable();

// zlib computes the same table-driven CRC, several bytes per step.
uint32_t CRC32(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    // zlib takes the length as uInt, so a longer span is split and the CRC carried from chunk to
    // chunk.
    const size_t chunk = std::min<size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    crc = crc32(crc, bytes.data(), static_cast<uInt>(chunk));
    bytes = bytes.subspan(chunk);
  }
  return static_cast<uint32_t>(crc);
}

uint32_t CRC32(std::string_view bytes) {
  return CRC32(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vesk::utils
