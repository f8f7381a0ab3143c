/*
 * Pins the packet's byte layout and checksum to literal values, so a change to the field order,
 * the byte order or the carry shows up even where writing and reading still agree with each other.
 */
#include "kindrel/internal/utils/bytes.hpp"

#include <gtest/gtest.h>

namespace kindrel::utils {
namespace {

TEST(DiscoverBytes, RequestsOfTheFamilyTableAndTheirChecksums) {
  struct Case {
    uint16_t product;
    uint16_t crc;
  };
  // For 0xFF22 the request word 0x1A00 brings the sum to 0x11922, folded to 0x1923 and inverted to
  // 0xE6DC.
  const Case cases[] = {{0xFF22, 0xE6DC}, {0xFF03, 0xE6FB}, {0xFF12, 0xE6EC},
                        {0xFF42, 0xE6BC}, {0xFF32, 0xE6CC}, {0xFF01, 0xE6FD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    models::Discover request{c.product, models::kDiscoverRequest};
    EXPECT_EQ(CalcCrc32(request), c.crc);
    request.Crc = 0x1234;  // the field itself is never summed
    EXPECT_EQ(CalcCrc32(request), c.crc);
  }
  // The request of product 0xFF01 on the wire.
  models::Discover request{0xFF01, models::kDiscoverRequest};
  request.Crc = CalcCrc32(request);
  DiscoverBytes want{};
  want[0] = 0x01;
  want[1] = 0xFF;
  want[2] = 0x00;
  want[3] = 0x1A;
  want[22] = 0xFD;
  want[23] = 0xE6;
  EXPECT_EQ(ToBytes(request), want);
}

TEST(DiscoverBytes, FieldsAreLittleEndianAndPackedInOrder) {
  // The bytes run from 0x01 to 0x18 without a repeat, so any swapped or misplaced one is noticed.
  models::Discover p{0x0102,     0x0304, 0x05060708, 0x090A, 0x0B0C0D0E,
                     0x0F101112, 0x1314, 0x1516,     0x1718};
  DiscoverBytes b = ToBytes(p);
  const DiscoverBytes want{0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, 0x0E, 0x0D,
                           0x0C, 0x0B, 0x12, 0x11, 0x10, 0x0F, 0x14, 0x13, 0x16, 0x15, 0x18, 0x17};
  EXPECT_EQ(b, want);
  EXPECT_EQ(FromBytes(b), p);
  std::vector<uint8_t> longer(b.begin(), b.end());
  // Bytes past the packet are ignored, while one byte too few gives no packet.
  longer.push_back(0xAA);
  EXPECT_EQ(FromBytes(longer), p);
  EXPECT_EQ(FromBytes(std::span(b).first(23)), std::nullopt);
}

TEST(DiscoverBytes, ChecksumCarriesAroundTheEnd) {
  // 0xFFFF + 0x0001 overflows 16 bits: the carry comes back as 1, ~0x0001 = 0xFFFE.
  models::Discover p{0xFFFF, 0x0001};
  EXPECT_EQ(CalcCrc32(p), 0xFFFE);
  models::Discover zero;
  // A sum of 0 inverts to all ones.
  EXPECT_EQ(CalcCrc32(zero), 0xFFFF);
}

}  // namespace
}  // namespace kindrel::utils
