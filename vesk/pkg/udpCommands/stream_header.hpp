#pragma once
// The 10-byte header that starts every datagram on a radio's stream ports (sample packets,
// acknowledgements, transmit requests and packets). Its command id is the key by which the
// listeners route datagrams to subscribers. `Stream` is the same six fields as a plain record
// that readers decode a datagram's first 10 bytes into.
// Thread-safety: plain values owned by one task.

#include <array>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace vesk::udpCommands {

struct Stream {
  uint16_t ProductId = 0;
  uint16_t CmdId = 0;
  uint16_t Length = 0;
  uint16_t Count = 0;
  uint8_t Channels = 0;
  uint8_t Channel = 0;

  bool operator==(const Stream&) const = default;
};

inline constexpr size_t kStreamHeaderSize = 10;

// Decodes the first 10 bytes of a datagram; a shorter datagram is an error.
common::Result<Stream> ParseStream(std::span<const uint8_t> datagram);

class StreamHeader {
 public:
  static constexpr uint32_t kSize = kStreamHeaderSize;

  StreamHeader() = default;
  StreamHeader(uint16_t productId, uint16_t cmdId, uint16_t lengthData, uint16_t countPackage,
               uint8_t channelsCount, uint8_t channelCurrent)
      : ProductId(productId),
        CmdId(cmdId),
        LengthData(lengthData),
        CountPackage(countPackage),
        ChannelsCount(channelsCount),
        ChannelCurrent(channelCurrent) {}
  // A key or answer header with only the command id set.
  static StreamHeader ForCmd(uint16_t cmdId) { return StreamHeader(0, cmdId, 0, 0, 0, 0); }

  uint32_t Size() const { return kSize; }
  std::array<uint8_t, kSize> Bytes() const;
  // Decodes exactly 10 bytes; any other length changes nothing and logs the length at ERROR.
  void SetBytes(std::span<const uint8_t> data);
  // Writes the layout into out (at least 10 bytes).
  void Put(std::span<uint8_t> out) const;

  uint16_t CmdID() const { return CmdId; }
  uint16_t Count() const { return CountPackage; }
  uint16_t Length() const { return LengthData; }
  uint16_t ProductID() const { return ProductId; }
  void SetChannel(uint8_t v) { ChannelCurrent = v; }
  void SetChannels(uint8_t v) { ChannelsCount = v; }
  void SetCmdID(uint16_t v) { CmdId = v; }
  void SetCount(uint16_t v) { CountPackage = v; }
  void SetLength(uint16_t v) { LengthData = v; }
  void SetProductID(uint16_t v) { ProductId = v; }
  // The stream header has no CRC field: kept so both header kinds answer the same calls.
  void SetCrc32(uint32_t) {}

  bool operator==(const StreamHeader&) const = default;

  uint16_t ProductId = 0;
  uint16_t CmdId = 0;
  uint16_t LengthData = 0;
  uint16_t CountPackage = 0;
  uint8_t ChannelsCount = 0;
  uint8_t ChannelCurrent = 0;
};

}  // namespace vesk::udpCommands
