#pragma once
// The simulated radio's own coding of the wire formats, written from the protocol tables
// independently of vesk's encoders so tests compare two implementations: device frames (18-byte
// header, CRC-32 through zlib over the frame with the crc field zero), stream datagrams
// (10-byte header) and the sensor and button report frames.
// Thread-safety: pure functions.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace tools::radiosim {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint16_t product = 0;
  uint16_t cmd = 0;
  uint32_t address = 0;
  uint32_t status = 0;
  Bytes payload;
};

// Little-endian appends.
void Put16(Bytes& b, uint16_t v);
void Put32(Bytes& b, uint32_t v);
void PutF32(Bytes& b, float v);
uint16_t Get16(std::span<const uint8_t> b, size_t at);
uint32_t Get32(std::span<const uint8_t> b, size_t at);

// zlib's CRC-32 of the frame with bytes 14-17 taken as zero.
uint32_t ZlibFrameCrc(std::span<const uint8_t> frame);
// The header with length = payload size, then the payload; with withCrc the crc field is filled.
Bytes EncodeFrame(const Frame& f, bool withCrc = true);
// The header fields and the payload the length announces; none when the frame is too short.
// crcOk (when given) tells whether the crc field matches.
std::optional<Frame> DecodeFrame(std::span<const uint8_t> bytes, bool* crcOk = nullptr);

// The command ids of frames, in order; the frames whose command is one of cmds, in order.
std::vector<uint16_t> CommandIds(const std::vector<Frame>& frames);
std::vector<Frame> OnlyCommands(const std::vector<Frame>& frames,
                                std::initializer_list<uint16_t> cmds);

Bytes EncodeStream(uint16_t product, uint16_t cmd, uint16_t count, uint8_t channels,
                   uint8_t channel, std::span<const uint8_t> payload);

struct SensorReadings {
  uint16_t hfFwd = 0, hfRev = 0, vhfFwd = 0, alc = 0, ipit = 0, upit = 0;
  float temperatureD = 0, temperaturePa = 0, rmsPower = 0, swr = 0, peakPower = 0;
};

// 34-byte generic sensor frame (command 0x1F00 at bytes 2-3, version at 4).
Bytes SensorsFrame(uint16_t product, uint16_t version, const SensorReadings& r);
// 35-byte Okt sensor frame; ipit and upit go out as single bytes at 13 and 14.
Bytes OktSensorsFrame(uint16_t product, uint16_t version, uint32_t crc, const SensorReadings& r);
// 46-byte Fw93 sensor frame: a device header of command 24 and the readings.
Bytes Fw93SensorsFrame(uint16_t product, uint32_t address, const SensorReadings& r);
// 22-byte button frame: a device header of command 11 and the input word.
Bytes ButtonsFrame(uint16_t product, uint32_t data);

}  // namespace tools::radiosim
