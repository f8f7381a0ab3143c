/*
 * Checks the table-driven CRCs against published check values and a bit-by-bit computation, and
 * the block size codes in both directions. The comparison with the plain loop matters most for
 * Crc16, whose eight-byte steps and byte-wise tail must agree at every split.
 */
#include "vesk/internal/dsp/flac/flac.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "vesk/internal/dsp/flac/test_signals.hpp"

namespace vesk::dsp::flac {
namespace {

// Uses no tables, so a mistake in building them cannot cancel out in the comparison.
uint16_t bitwiseCrc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

TEST(FlacCrc, MatchesTheCatalogueCheckValues) {
  std::string_view check = "123456789";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  EXPECT_EQ(Crc8(bytes), 0xF4);     // CRC-8/SMBUS
  EXPECT_EQ(Crc16(bytes), 0xFEE8);  // CRC-16/UMTS
  EXPECT_EQ(Crc16({}), 0);
}

TEST(FlacCrc, SlicedCrc16EqualsTheBitwiseOneAtEveryLength) {
  auto noise = testsig::Noise(600, 17, 32000);
  std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(noise.data()), 1200);
  for (size_t len : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1200u}) {
    for (size_t off : {0u, 1u, 3u}) {
      SCOPED_TRACE(len * 10 + off);
      // Shortens the span by off when len is larger, so 1200 at offset 3 gives 1197 bytes and
      // stays inside the buffer; odd offsets also start the eight-byte loop unaligned.
      auto part = all.subspan(off, len - (len > off ? off : 0));
      EXPECT_EQ(Crc16(part), bitwiseCrc16(part));
    }
  }
}

TEST(FlacFormat, BlockSizeCodes) {
  const struct {
    int n, code, bits;
  } cases[] = {{192, 1, 0}, {576, 2, 0}, {1152, 3, 0},   {2304, 4, 0},  {4608, 5, 0},
               {256, 8, 0}, {512, 9, 0}, {32768, 15, 0}, {16, 6, 8},    {255, 6, 8},
               {191, 6, 8}, {193, 6, 8}, {257, 7, 16},   {4096, 12, 0}, {65535, 7, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    BlockCode got = BlockCodeFor(c.n);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.bits, c.bits);
    // Codes 6 and 7 name no fixed size, so only entries without an extra field can be mapped back.
    if (c.bits == 0) {
      EXPECT_EQ(BlockSizeOfCode(c.code), c.n);
    }
  }
}

}  // namespace
}  // namespace vesk::dsp::flac
