/*
 * Computes the two frame checksums by table look-up and converts between block sizes and their
 * header codes. The tables are built at compile time, so the functions only read constants and
 * share no mutable state. Crc16 folds in eight bytes per step and finishes the remainder one byte
 * at a time, carrying the same running value through both loops. BlockCodeFor and BlockSizeOfCode
 * are inverses only for sizes that have a code of their own.
 */
#include "vesk/internal/dsp/flac/flac.hpp"

namespace vesk::dsp::flac {
namespace {

constexpr std::array<uint8_t, 256> makeCrc8Table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t c = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint16_t, 256> makeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
    }
    t[i] = c;
  }
  return t;
}

// crc16Slices[k][b]: the CRC of byte b followed by k zero bytes, so eight bytes are folded in
// with eight independent look-ups instead of a chain of eight; the result is the byte-wise one.
constexpr std::array<std::array<uint16_t, 256>, 8> makeCrc16Slices() {
  std::array<std::array<uint16_t, 256>, 8> t{};
  t[0] = makeCrc16Table();
  for (int k = 1; k < 8; ++k) {
    for (int i = 0; i < 256; ++i) {
      uint16_t prev = t[k - 1][i];
      // Appends one zero byte to the previous row's CRC, so rows must be filled in ascending k.
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}

constexpr std::array<uint8_t, 256> crc8Table = makeCrc8Table();
constexpr std::array<std::array<uint16_t, 256>, 8> crc16Slices = makeCrc16Slices();
constexpr const std::array<uint16_t, 256>& crc16Table = crc16Slices[0];

}  // namespace

uint8_t Crc8(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) crc = crc8Table[crc ^ b];
  return crc;
}

uint16_t Crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  const auto& t = crc16Slices;
  while (n >= 8) {
    // The 16-bit running CRC overlaps only the first two bytes. Each byte then uses the table for
    // the number of bytes after it: seven for p[0], none for p[7].
    const uint16_t x = static_cast<uint16_t>(crc ^ (p[0] << 8 | p[1]));
    crc = static_cast<uint16_t>(t[7][x >> 8] ^ t[6][x & 0xFF] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    n -= 8;
  }
  for (uint8_t b : std::span<const uint8_t>(p, n)) {
    crc = static_cast<uint16_t>((crc << 8) ^ crc16Table[(crc >> 8) ^ b]);
  }
  return crc;
}

BlockCode BlockCodeFor(int n) {
  switch (n) {
    case 192:
      return {1, 0};
    case 576:
      return {2, 0};
    case 1152:
      return {3, 0};
    case 2304:
      return {4, 0};
    case 4608:
      return {5, 0};
    default:
      break;
  }
  for (int code = 8; code <= 15; ++code) {
    if (n == (256 << (code - 8))) return {code, 0};
  }
  // The field stores n - 1, so 8 bits reach 256: 191 gives {6, 8} and 257 gives {7, 16}. The range
  // of n is not checked here.
  return n <= 256 ? BlockCode{6, 8} : BlockCode{7, 16};
}

int BlockSizeOfCode(int code) {
  switch (code) {
    case 1:
      return 192;
    case 2:
      return 576;
    case 3:
      return 1152;
    case 4:
      return 2304;
    case 5:
      return 4608;
    default:
      break;
  }
  if (code >= 8 && code <= 15) return 256 << (code - 8);
  return 0;
}

}  // namespace vesk::dsp::flac
