#include "common/little_endian.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace common {
namespace {

// One field of every kind, written from the values' byte layout by hand.
const std::vector<uint8_t> kRecord = {
    0x7F,                                            // U8 127
    0x01,                                            // Bool true
    0x34, 0x12,                                      // U16 0x1234
    0x56, 0x34, 0x12,                                // U24 0x123456
    0x78, 0x56, 0x34, 0x12,                          // U32 0x12345678
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // U64 0x0102030405060708
    0xFE, 0xFF,                                      // I16 -2
    0xFF, 0xFF, 0xFF, 0xFF,                          // I32 -1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // I64 minimum
    0x00, 0x00, 0xC0, 0x3F,                          // F32 1.5
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0,  // F64 -2.5
    0x00, 0x00,                                      // Zero(2)
    0xAA, 0xBB,                                      // Raw
};

TEST(LittleEndian, WritesEveryFieldAsTheWireLayoutHasIt) {
  std::vector<uint8_t> out(kRecord.size(), 0x55);
  const std::array<uint8_t, 2> raw = {0xAA, 0xBB};
  LittleEndianWriter w(out);
  w.U8(127).Bool(true).U16(0x1234).U24(0xAB123456).U32(0x12345678).U64(0x0102030405060708);
  w.I16(-2).I32(-1).I64(INT64_MIN).F32(1.5F).F64(-2.5).Zero(2).Raw(raw);
  EXPECT_EQ(w.Offset(), kRecord.size());
  EXPECT_EQ(out, kRecord);
}

TEST(LittleEndian, ReadsEveryFieldBackWithItsSign) {
  LittleEndianReader r(kRecord);
  EXPECT_EQ(r.U8(), 127);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.U16(), 0x1234);
  EXPECT_EQ(LoadLittleEndian<uint32_t>(kRecord, r.Offset()) & 0xFFFFFF, 0x123456u);
  r.Skip(3);
  EXPECT_EQ(r.U32(), 0x12345678u);
  EXPECT_EQ(r.U64(), 0x0102030405060708u);
  EXPECT_EQ(r.I16(), -2);
  EXPECT_EQ(r.I32(), -1);
  EXPECT_EQ(r.I64(), INT64_MIN);
  EXPECT_EQ(r.F32(), 1.5F);
  EXPECT_EQ(r.F64(), -2.5);
  r.Skip(2);
  std::array<uint8_t, 2> raw{};
  r.Raw(raw);
  EXPECT_EQ(raw[1], 0xBB);
  EXPECT_EQ(r.Offset(), kRecord.size());
}

TEST(LittleEndian, LoadAndStoreTouchOnlyTheirWidthAtTheirPlace) {
  std::array<uint8_t, 5> b = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  StoreLittleEndian<uint16_t>(b, 1, 0xC0FF);
  EXPECT_EQ(b, (std::array<uint8_t, 5>{0xEE, 0xFF, 0xC0, 0xEE, 0xEE}));
  EXPECT_EQ(LoadLittleEndian<uint16_t>(b), 0xFFEE);
  // The top bit of the last byte stays a value bit: no sign comes from a narrower type.
  EXPECT_EQ(LoadLittleEndian<uint32_t>(b, 1), 0xEEEEC0FFu);
}

}  // namespace
}  // namespace common
