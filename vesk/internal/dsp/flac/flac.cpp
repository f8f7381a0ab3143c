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

constexpr std::array<uint8_t, 256> crc8Table = makeCrc8Table();
constexpr std::array<uint16_t, 256> crc16Table = makeCrc16Table();

}  // namespace

uint8_t Crc8(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) crc = crc8Table[crc ^ b];
  return crc;
}

uint16_t Crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc = static_cast<uint16_t>((crc << 8) ^ crc16Table[(crc >> 8) ^ b]);
  }
  return crc;
}

BlockCode BlockCodeFor(int n) {
  switch (n) {
    case 192: return {1, 0};
    case 576: return {2, 0};
    case 1152: return {3, 0};
    case 2304: return {4, 0};
    case 4608: return {5, 0};
    default: break;
  }
  for (int code = 8; code <= 15; ++code) {
    if (n == (256 << (code - 8))) return {code, 0};
  }
  return n <= 256 ? BlockCode{6, 8} : BlockCode{7, 16};
}

int BlockSizeOfCode(int code) {
  switch (code) {
    case 1: return 192;
    case 2: return 576;
    case 3: return 1152;
    case 4: return 2304;
    case 5: return 4608;
    default: break;
  }
  if (code >= 8 && code <= 15) return 256 << (code - 8);
  return 0;
}

}  // namespace vesk::dsp::flac
