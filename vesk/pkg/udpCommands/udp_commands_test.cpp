/*
 * Checks the exact wire bytes of two packed little-endian headers and of the frames built from a
 * header followed by a payload. Header values are serialised and compared as hex text, then the
 * same bytes are parsed back and compared as values, so both directions are pinned to one layout.
 * Wrong lengths must leave the target unchanged. The frame tests then cover a payload that shrinks
 * between calls and a full 1200-byte one.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>

#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/udpCommands/cmd.hpp"
#include "vesk/pkg/udpCommands/field.hpp"
#include "vesk/pkg/udpCommands/header.hpp"
#include "vesk/pkg/udpCommands/hex.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::udpCommands {
namespace {

std::string Hex(std::span<const uint8_t> b) { return ToHex(b); }

TEST(DevicesHeader, WritesTheTableLayout) {
  // Three 16-bit fields precede three 32-bit ones, 18 bytes in all, low byte first: 0xFF32 becomes
  // 32 ff and 26 becomes 1a 00.
  DevicesHeader h(0xFF32, 26, 0, 1, 0, 0);
  EXPECT_EQ(Hex(h.Bytes()), "32 ff 1a 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00");
  // Every byte differs, so swapped fields or a wrong byte order would change the text.
  DevicesHeader all(0x0102, 0x0304, 0x0506, 0x0708090A, 0x0B0C0D0E, 0x11223344);
  EXPECT_EQ(Hex(all.Bytes()), "02 01 04 03 06 05 0a 09 08 07 0e 0d 0c 0b 44 33 22 11");
}

TEST(DevicesHeader, SetBytesTakesExactlyEighteen) {
  const auto good = FromHex("02 01 04 03 06 05 0a 09 08 07 0e 0d 0c 0b 44 33 22 11");
  DevicesHeader h;
  ASSERT_TRUE(h.SetBytes(good));
  EXPECT_EQ(h, DevicesHeader(0x0102, 0x0304, 0x0506, 0x0708090A, 0x0B0C0D0E, 0x11223344));

  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  for (auto bad : {std::span<const uint8_t>(good).first(17), std::span<const uint8_t>(longer)}) {
    SCOPED_TRACE(bad.size());
    DevicesHeader kept(1, 2, 3, 4, 5, 6);
    EXPECT_FALSE(kept.SetBytes(bad));
    EXPECT_EQ(kept, DevicesHeader(1, 2, 3, 4, 5, 6));
  }
}

TEST(DevicesHeader, ParseReadsTheFrontOfAFrame) {
  const auto frame = FromHex("02 01 04 03 06 05 0a 09 08 07 0e 0d 0c 0b 44 33 22 11 aa bb");
  auto h = ParseDeviceHeader(frame);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, DevicesHeader(0x0102, 0x0304, 0x0506, 0x0708090A, 0x0B0C0D0E, 0x11223344));
  // Parsing needs at least 18 bytes and ignores any tail, whereas SetBytes also refuses 19.
  EXPECT_TRUE(ParseDeviceHeader(std::span(frame).first(18)));
  EXPECT_FALSE(ParseDeviceHeader(std::span(frame).first(17)));
}

TEST(StreamHeader, BytesAndParseFollowTheTable) {
  StreamHeader h(0xFF12, 0x0203, 1200, 0xBEEF, 4, 2);
  // Four 16-bit fields and two single bytes make 10; 1200 is 0x04B0, hence b0 04.
  const auto want = FromHex("12 ff 03 02 b0 04 ef be 04 02");
  EXPECT_EQ(Hex(h.Bytes()), Hex(want));

  auto s = ParseStream(want);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Stream{0xFF12, 0x0203, 1200, 0xBEEF, 4, 2}));
  EXPECT_FALSE(ParseStream(std::span<const uint8_t>(want).first(9)));

  StreamHeader back;
  back.SetBytes(want);
  EXPECT_EQ(back, h);
}

TEST(StreamHeader, SetBytesOfOtherLengthsKeepsValuesAndLogs) {
  const auto eleven = FromHex("12 ff 03 02 b0 04 ef be 04 02 00");
  for (size_t n : {9u, 11u}) {
    SCOPED_TRACE(n);
    // A new capture for each length keeps the 9-byte message out of the list expected for 11.
    logs::Capture cap;
    StreamHeader h(1, 2, 3, 4, 5, 6);
    h.SetBytes(std::span<const uint8_t>(eleven).first(n));
    EXPECT_EQ(h, StreamHeader(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(cap.Messages("error set bytes StreamHeader"),
              std::vector<std::string>{"error set bytes StreamHeader: " + std::to_string(n)});
  }
}

// A payload whose size the test changes between two serialisations.
class Sized final : public Field {
 public:
  common::Status SetBytes(std::span<const uint8_t>) override { return common::Ok(); }
  uint32_t Size() const override { return size; }
  void Put(std::span<uint8_t> out) const override {
    // Fills whatever span it is handed, so the caller's slice, not size, decides how many bytes
    // are written.
    for (auto& b : out) b = fill;
  }
  uint32_t size = 0;
  uint8_t fill = 0;
};

TEST(Cmd, ShorterPayloadLeavesNoStaleBytes) {
  auto payload = std::make_shared<Sized>();
  Cmd<StreamHeader, std::shared_ptr<Field>> cmd(StreamHeader::ForCmd(7), payload);
  // The command shares this payload, so changes made after construction show up in the next Bytes
  // call.
  payload->size = 6;
  payload->fill = 0xAA;
  EXPECT_EQ(Hex(cmd.Bytes()), "00 00 07 00 00 00 00 00 00 00 aa aa aa aa aa aa");
  payload->size = 2;
  payload->fill = 0x55;
  // The frame must drop from 16 bytes to 12, with no aa left from the longer one.
  EXPECT_EQ(Hex(cmd.Bytes()), "00 00 07 00 00 00 00 00 00 00 55 55");
  EXPECT_EQ(cmd.FieldSize(), 2u);
  EXPECT_EQ(cmd.HeaderSize(), 10u);
}

TEST(Cmd, StreamFrameOfRxFieldIs1210Bytes) {
  RxField rx = NewRxField();
  // The cast wraps modulo 256, giving neighbouring bytes different values so that a shifted copy
  // is caught.
  for (size_t i = 0; i < rx.Data.size(); ++i) rx.Data[i] = static_cast<uint8_t>(i * 7);
  auto cmd = NewCmd(StreamHeader(0xFF22, 0x10, 1200, 3, 1, 0), rx);
  auto frame = cmd.Bytes();
  ASSERT_EQ(frame.size(), 1210u);
  EXPECT_EQ(Hex(frame.first(10)), "22 ff 10 00 b0 04 03 00 01 00");
  EXPECT_TRUE(std::equal(rx.Data.begin(), rx.Data.end(), frame.begin() + 10));
  // Serialising again reuses the buffer.
  EXPECT_EQ(cmd.Bytes().data(), frame.data());

  auto key = NewStreamKey(0x1F00);
  // The key lands in the second 16-bit field, low byte first, and the rest stays zero.
  EXPECT_EQ(Hex(key->Bytes()), "00 00 00 1f 00 00 00 00 00 00");
}

TEST(Field, GenericPayloads) {
  EmptyField e;
  EXPECT_EQ(e.Size(), 0u);
  EXPECT_TRUE(e.Bytes().empty());
  RxField rx;
  EXPECT_EQ(rx.Bytes().size(), 1200u);
  EXPECT_FALSE(rx.SetBytes(std::vector<uint8_t>(1199)));
  EXPECT_TRUE(rx.SetBytes(std::vector<uint8_t>(1200, 9)));
  // Checking the last index shows that the copy reached the end.
  EXPECT_EQ(rx.Data[1199], 9);
}

}  // namespace
}  // namespace vesk::udpCommands
