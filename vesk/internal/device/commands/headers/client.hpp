#pragma once
// The 18-byte header of every binary frame between vesk and the remote user (spectrum, IQ,
// audio, logs, bandscope out; transmit audio in), little-endian and packed. The user's software
// parses exactly this layout.
// Thread-safety: a plain value owned by one task (Bytes reuses the header's own buffer).

#include <array>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace vesk::device::commands::headers {

enum FrameType : uint8_t {
  kSpectrumFrame = 0,
  kIqFrame = 1,
  kAudioFrame = 2,
  kLogsFrame = 3,
  kBandscopeFrame = 4,
};

class Client {
 public:
  static constexpr uint32_t kSize = 18;

  uint32_t Size() const { return kSize; }
  // The wire layout in the header's own buffer (valid until the next call); the caller
  // appends the payload.
  std::span<const uint8_t> Bytes();
  // Writes the layout into out (at least 18 bytes).
  void Put(std::span<uint8_t> out) const;

  bool operator==(const Client& o) const {
    return Type == o.Type && Receiver == o.Receiver && Channel == o.Channel && Codec == o.Codec &&
           AudioChannels == o.AudioChannels && BytesPerSample == o.BytesPerSample && Crc == o.Crc &&
           SampleRate == o.SampleRate && PacketCounter == o.PacketCounter && Length == o.Length;
  }

  uint8_t Type = 0;      // FrameType
  uint8_t Receiver = 0;  // receiver index
  uint8_t Channel = 0;   // 0 main receiver, 1 sub-receiver
  uint8_t Codec = 0;     // audio codec number
  uint8_t AudioChannels = 0;
  uint8_t BytesPerSample = 0;
  uint16_t Crc = 0;         // written as set (0 by every writer), never checked
  uint32_t SampleRate = 0;  // Hz
  uint32_t PacketCounter = 0;
  uint16_t Length = 0;  // payload bytes that follow

 private:
  std::array<uint8_t, kSize> out_{};
};

struct ParsedClient {
  Client header;
  // Every byte after the header, whatever Length says; a view into the parsed frame.
  std::span<const uint8_t> payload;
};

// Decodes the header from the first 18 bytes; a shorter frame is the error
// "frame of %d bytes is shorter than the header".
common::Result<ParsedClient> ParseClient(std::span<const uint8_t> frame);

}  // namespace vesk::device::commands::headers
