/*
 * Reads and writes the 10-byte stream header as four 16-bit values and two single bytes, low byte
 * first. ParseStream takes a whole datagram and ignores what follows the header, while
 * StreamHeader::SetBytes wants the header alone. The field order appears in both readers and in
 * Put, so all three must change together.
 */
#include "vesk/pkg/udpCommands/stream_header.hpp"

#include "common/format.hpp"
#include "common/little_endian.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::udpCommands {

common::Result<Stream> ParseStream(std::span<const uint8_t> datagram) {
  if (datagram.size() < kStreamHeaderSize) {
    return common::Fail(
        common::Sprintf("stream header of %d bytes, want %d", datagram.size(), kStreamHeaderSize));
  }
  common::LittleEndianReader r(datagram);
  Stream s;
  s.ProductId = r.U16();
  s.CmdId = r.U16();
  s.Length = r.U16();
  s.Count = r.U16();
  s.Channels = r.U8();
  s.Channel = r.U8();
  return s;
}

std::array<uint8_t, StreamHeader::kSize> StreamHeader::Bytes() const {
  std::array<uint8_t, kSize> out{};
  Put(out);
  return out;
}

void StreamHeader::Put(std::span<uint8_t> out) const {
  common::LittleEndianWriter(out)
      .U16(ProductId)
      .U16(CmdId)
      .U16(LengthData)
      .U16(CountPackage)
      .U8(ChannelsCount)
      .U8(ChannelCurrent);
}

void StreamHeader::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) {
    // Nothing is returned, so a caller cannot tell a refused header from a decoded one except by
    // the log.
    logs::Errorf("error set bytes StreamHeader: %d", data.size());
    return;
  }
  common::LittleEndianReader r(data);
  ProductId = r.U16();
  CmdId = r.U16();
  LengthData = r.U16();
  CountPackage = r.U16();
  ChannelsCount = r.U8();
  ChannelCurrent = r.U8();
}

}  // namespace vesk::udpCommands
