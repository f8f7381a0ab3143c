/*
 * Pins device frames byte by byte: the header layout, the status that separates requests from
 * commands, and the CRC over header and payload. The reference CRCs come from zlib, run on frames
 * whose crc field is zero, so the project's CRC code is not measured against itself. Small local
 * payload types give known bytes, and one of them can change size between two uses of a command.
 */
#include "vesk/internal/device/commands/command.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "vesk/internal/device/commands/crc.hpp"
#include "vesk/internal/device/commands/functions.hpp"
#include "vesk/pkg/udpCommands/hex.hpp"

namespace vesk::device::commands {
namespace {

using udpCommands::EmptyField;
using udpCommands::FromHex;
using udpCommands::ToHex;

uint32_t ZlibCrc(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// A four-byte payload written from its value, as the scalar records do.
struct Word final : udpCommands::Field {
  explicit Word(uint32_t v) : value(v) {}
  // These tests only send this payload, so decoding accepts anything and leaves value alone.
  common::Status SetBytes(std::span<const uint8_t>) override { return common::Ok(); }
  uint32_t Size() const override { return 4; }
  void Put(std::span<uint8_t> out) const override {
    // Least significant byte first: 0xA1B2C3D4 becomes d4 c3 b2 a1.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  uint32_t value;
};

TEST(Command, WorkedExampleCrc) {
  auto cmd = NewRequestTavr2(26, 0xFF32, 1, EmptyField{});
  const auto frame = CalcCrcBytes(&cmd);
  // Product 0xFF32 is 32 ff, command 26 is 1a 00, the length is 0, address 1 takes bytes 6-9,
  // status 0 starts at byte 10, and the crc 0x80A1BE75 ends the frame as 75 be a1 80.
  EXPECT_EQ(ToHex(frame), "32 ff 1a 00 00 00 01 00 00 00 00 00 00 00 75 be a1 80");
  EXPECT_EQ(cmd.Head.Crc32(), 0x80A1BE75u);
  // The same value from zlib over the frame with its crc field zero.
  EXPECT_EQ(ZlibCrc(FromHex("32 ff 1a 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00")), 0x80A1BE75u);
}

TEST(Command, ConstructorsDifferOnlyInStatus) {
  auto req = NewRequestTavr2(0x0102, 0xFF01, 0x03040506, Word(0xA1B2C3D4));
  auto cmd = NewCommandAt(0x0102, 0xFF01, 0x03040506, Word(0xA1B2C3D4));
  auto cmd0 = NewCommand(0x0102, 0xFF01, Word(0xA1B2C3D4));
  EXPECT_EQ(ToHex(req.Bytes()),
            "01 ff 02 01 04 00 06 05 04 03 00 00 00 00 00 00 00 00 d4 c3 b2 a1");
  EXPECT_EQ(ToHex(cmd.Bytes()),
            "01 ff 02 01 04 00 06 05 04 03 01 00 00 00 00 00 00 00 d4 c3 b2 a1");
  // The form without an address sends address 0, so bytes 6-9 differ from the two frames above
  // while the status stays 1.
  EXPECT_EQ(ToHex(cmd0.Bytes()),
            "01 ff 02 01 04 00 00 00 00 00 01 00 00 00 00 00 00 00 d4 c3 b2 a1");
  EXPECT_EQ(NewRequestTavr2(1, 2, 3, EmptyField{}).Bytes().size(), 18u);
}

TEST(Command, CrcCoversPayloadAndIsStableAcrossRuns) {
  auto cmd = NewRequestTavr2(0x0102, 0xFF01, 7, Word(0xA1B2C3D4));
  CalcCrc(&cmd);
  const uint32_t first = cmd.Head.Crc32();
  EXPECT_EQ(first, ZlibCrc(FromHex("01 ff 02 01 04 00 07 00 00 00 00 00 00 00 00 00 00 00 "
                                   "d4 c3 b2 a1")));
  EXPECT_EQ(WithCalcCrc(&cmd)->Head.Crc32(), first);
  const std::vector<uint8_t> frame(cmd.Bytes().begin(), cmd.Bytes().end());
  EXPECT_TRUE(VerifyCrc(frame));
  EXPECT_EQ(FrameCrc(frame), first);

  // The held-through-the-interface form gives the same frame.
  auto held = NewRequestTavr2(
      0x0102, 0xFF01, 7, std::shared_ptr<udpCommands::Field>(std::make_shared<Word>(0xA1B2C3D4)));
  EXPECT_EQ(ToHex(CalcCrcBytes(&held)), ToHex(frame));
}

// A payload whose size shrinks between two uses of one command.
struct Shrinking final : udpCommands::Field {
  common::Status SetBytes(std::span<const uint8_t>) override { return common::Ok(); }
  uint32_t Size() const override { return size; }
  void Put(std::span<uint8_t> out) const override { std::fill(out.begin(), out.end(), 0xA5); }
  uint32_t size = 8;
};

TEST(Command, ReusedCommandWithShorterPayloadHasTheFreshCrc) {
  auto payload = std::make_shared<Shrinking>();
  // The command holds the payload through a shared pointer, so the test can resize it afterwards
  // from outside.
  auto reused = NewRequestTavr2(3, 0xFF22, 0, std::shared_ptr<udpCommands::Field>(payload));
  (void)CalcCrcBytes(&reused);
  payload->size = 2;
  // The constructor took the length, 8, from the payload once; shrinking the payload does not
  // update the header, so it is set by hand.
  reused.Head.SetLength(2);
  const auto frame = CalcCrcBytes(&reused);
  // 18 header bytes and 2 of payload; the first use made a 26-byte frame, and none of its tail may
  // remain.
  ASSERT_EQ(frame.size(), 20u);
  EXPECT_EQ(ToHex(frame.first(14)), "22 ff 03 00 02 00 00 00 00 00 00 00 00 00");
  std::vector<uint8_t> zeroed(frame.begin(), frame.end());
  // Rebuilds what the CRC was computed over, since the finished frame already carries the result
  // in bytes 14-17.
  std::fill(zeroed.begin() + 14, zeroed.begin() + 18, 0);
  EXPECT_EQ(reused.Head.Crc32(), ZlibCrc(zeroed));
  EXPECT_EQ(ToHex(std::span<const uint8_t>(frame).subspan(18)), "a5 a5");
}

TEST(Crc, VerificationRefusesDamagedFrames) {
  auto cmd = NewRequestTavr2(0x0102, 0xFF01, 7, Word(0xA1B2C3D4));
  const auto span = CalcCrcBytes(&cmd);
  const std::vector<uint8_t> good(span.begin(), span.end());
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"good", good, true});
  auto extra = good;
  extra.push_back(0xEE);  // bytes after header + length are not covered
  cases.push_back({"trailing byte", extra, true});
  auto flipped = good;
  // Byte 19 is the second payload byte, so this shows that the CRC reaches past the header.
  flipped[19] ^= 1;
  cases.push_back({"payload bit", flipped, false});
  auto zero = good;
  std::fill(zero.begin() + 14, zero.begin() + 18, 0);
  // A zero field is compared like any other value; it does not mean that the check is to be
  // skipped.
  cases.push_back({"crc field zero", zero, false});
  // The header announces 18 + 4 = 22 bytes and only 21 are there.
  cases.push_back({"short payload", std::vector<uint8_t>(good.begin(), good.end() - 1), false});
  cases.push_back({"short header", std::vector<uint8_t>(good.begin(), good.begin() + 17), false});
  cases.push_back({"empty", {}, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyCrc(c.frame), c.ok);
  }
  EXPECT_FALSE(StoredCrc(std::vector<uint8_t>(17)));
}

TEST(CommandDeath, NilCommand) {
  // The payload type is spelled out because it cannot be deduced from nullptr.
  EXPECT_DEATH(CalcCrc<EmptyField>(nullptr), "nil command");
  EXPECT_DEATH(CalcCrcBytes<EmptyField>(nullptr), "nil command");
}

TEST(SampleRateToId, BothTables) {
  // Both families start at id 0 and gain 1 per doubling, but the pattern ends at 1536000: 1920000
  // has id 6 and 3072000 has id 8, so an id cannot be derived from doublings alone.
  const std::pair<double, int> cases[] = {{39062.5, 0}, {78125, 1},   {156250, 2},  {312500, 3},
                                          {48000, 0},   {96000, 1},   {192000, 2},  {384000, 3},
                                          {768000, 4},  {1536000, 5}, {1920000, 6}, {3072000, 8}};
  for (auto [rate, id] : cases) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(SampleRateToId(rate), id);
  }
  EXPECT_DEATH(SampleRateToId(44100), "invalid sample rate");
}

}  // namespace
}  // namespace vesk::device::commands
