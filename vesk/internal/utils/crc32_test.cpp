/*
 * Checks CRC32 against known values and against a plain register loop over kCrcTable, so the zlib
 * route and the table must agree.
 */
#include "vesk/internal/utils/crc32.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::utils {
namespace {

// The register rule spelled out byte by byte over the table.
uint32_t tableCrc(std::string_view s) {
  uint32_t reg = 0xFFFFFFFFu;
  for (unsigned char byte : s) reg = (reg >> 8) ^ kCrcTable[(reg ^ byte) & 0xFF];
  return ~reg;
}

TEST(CRC32, KnownVectors) {
  struct Case {
    std::string input;
    uint32_t want;
  };
  // The 32 zero bytes need the sized constructor, since a literal would end at its first zero.
  // Their CRC is not zero because the register starts as all ones.
  const Case cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xCBF43926u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xff'), 0xFF6CAB0Bu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(CRC32(c.input), c.want);
    EXPECT_EQ(tableCrc(c.input), c.want);
  }
}

TEST(CRC32, TableEntries) {
  EXPECT_EQ(kCrcTable[0], 0u);
  EXPECT_EQ(kCrcTable[1], 0x77073096u);
  EXPECT_EQ(kCrcTable[128], 0xEDB88320u);
  EXPECT_EQ(kCrcTable[255], 0x2D02EF8Du);
}

TEST(CRC32, SpanAndTextAgreeOnEveryLength) {
  std::string s;
  // Lengths 0 to 299 are checked, as the string grows after each comparison.
  for (int i = 0; i < 300; ++i) {
    const std::vector<uint8_t> bytes(s.begin(), s.end());
    ASSERT_EQ(CRC32(std::span<const uint8_t>(bytes)), tableCrc(s)) << i;
    // 37 is odd, so the first 256 steps produce every byte value once.
    s.push_back(static_cast<char>(i * 37 + 11));
  }
}

}  // namespace
}  // namespace vesk::utils
