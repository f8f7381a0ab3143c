/*
 * Writes and reads the 18-byte client frame header, both directions in the same wire order. Member
 * values pass through unjudged; only the frame's size can make parsing fail.
 */
#include "vesk/internal/device/commands/headers/client.hpp"

#include "common/format.hpp"
#include "common/little_endian.hpp"

namespace vesk::device::commands::headers {

std::span<const uint8_t> Client::Bytes() {
  Put(out_);
  return out_;
}

void Client::Put(std::span<uint8_t> out) const {
  // Six single bytes, then 2, 4, 4 and 2 bytes make 18 with no padding, so SampleRate starts at
  // byte 8 and Length at 16.
  common::LittleEndianWriter(out)
      .U8(Type)
      .U8(Receiver)
      .U8(Channel)
      .U8(Codec)
      .U8(AudioChannels)
      .U8(BytesPerSample)
      .U16(Crc)
      .U32(SampleRate)
      .U32(PacketCounter)
      .U16(Length);
}

common::Result<ParsedClient> ParseClient(std::span<const uint8_t> frame) {
  // This guards the reads and the subspan below; exactly 18 bytes pass and give an empty payload.
  if (frame.size() < Client::kSize) {
    return common::Fail(
        common::Sprintf("frame of %d bytes is shorter than the header", frame.size()));
  }
  common::LittleEndianReader r(frame);
  ParsedClient p;
  p.header.Type = r.U8();
  p.header.Receiver = r.U8();
  p.header.Channel = r.U8();
  p.header.Codec = r.U8();
  p.header.AudioChannels = r.U8();
  p.header.BytesPerSample = r.U8();
  p.header.Crc = r.U16();
  p.header.SampleRate = r.U32();
  p.header.PacketCounter = r.U32();
  p.header.Length = r.U16();
  p.payload = frame.subspan(Client::kSize);
  return p;
}

}  // namespace vesk::device::commands::headers
