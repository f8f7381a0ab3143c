/*
 * Pins the client header's layout against literal hex in both directions, and the error for a
 * frame that is too short. Encoding and decoding each have their own literals, so neither result
 * depends on the other being right.
 */
#include "vesk/internal/device/commands/headers/client.hpp"

#include <gtest/gtest.h>

#include "vesk/pkg/udpCommands/hex.hpp"

namespace vesk::device::commands::headers {
namespace {

using udpCommands::FromHex;
using udpCommands::ToHex;

TEST(Client, WritesTheTableLayout) {
  Client zero;
  EXPECT_EQ(ToHex(zero.Bytes()), ToHex(std::vector<uint8_t>(18, 0)));

  Client iq;
  iq.Type = kIqFrame;
  iq.Receiver = 2;
  iq.Codec = 1;
  iq.AudioChannels = 2;
  iq.BytesPerSample = 4;
  iq.SampleRate = 48000;
  // The bytes of this value and of Length differ from one another, so a wrong byte order shows.
  // 48000 is 0xBB80, hence 80 bb 00 00.
  iq.PacketCounter = 0x01020304;
  iq.Length = 0x0506;
  EXPECT_EQ(ToHex(iq.Bytes()), "01 02 00 01 02 04 00 00 80 bb 00 00 04 03 02 01 06 05");

  Client all;
  all = Client{};
  // With Crc alone set, b2 a1 must appear at bytes 6 and 7 and zeros everywhere else.
  all.Crc = 0xA1B2;
  EXPECT_EQ(ToHex(all.Bytes()), "00 00 00 00 00 00 b2 a1 00 00 00 00 00 00 00 00 00 00");
}

TEST(Client, ParseKeepsEveryByteAfterTheHeader) {
  struct Case {
    const char* name;
    const char* hex;
    size_t payload;
  };
  // Length says 0, 2 and 9 while 0, 2 and 3 bytes follow: the payload must go by the frame's size.
  const Case cases[] = {
      {"header only", "02 01 01 02 01 02 00 00 80 bb 00 00 07 00 00 00 00 00", 0},
      {"length agrees", "02 01 01 02 01 02 00 00 80 bb 00 00 07 00 00 00 02 00 aa bb", 2},
      {"length says more", "02 01 01 02 01 02 00 00 80 bb 00 00 07 00 00 00 09 00 aa bb cc", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame needs a name that outlives p, whose payload points into it.
    const auto frame = FromHex(c.hex);
    auto p = ParseClient(frame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header.Type, kAudioFrame);
    EXPECT_EQ(p->header.Receiver, 1);
    EXPECT_EQ(p->header.Channel, 1);
    EXPECT_EQ(p->header.Codec, 2);
    EXPECT_EQ(p->header.AudioChannels, 1);
    EXPECT_EQ(p->header.BytesPerSample, 2);
    EXPECT_EQ(p->header.SampleRate, 48000u);
    EXPECT_EQ(p->header.PacketCounter, 7u);
    EXPECT_EQ(p->payload.size(), c.payload);
    // Equal addresses prove that the payload is a view and not a copy.
    EXPECT_EQ(p->payload.data(), frame.data() + 18);
  }
}

TEST(Client, ParseOfShortFrameFails) {
  auto p = ParseClient(std::vector<uint8_t>(17));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "frame of 17 bytes is shorter than the header");
}

}  // namespace
}  // namespace vesk::device::commands::headers
