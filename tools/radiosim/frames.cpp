/*
 * Builds and parses the simulated radio's byte layouts. The Put functions append little-endian
 * fields to a growing buffer and the Get functions read them back at an offset. EncodeFrame and
 * DecodeFrame share an 18-byte header and the checksum of ZlibFrameCrc, while the stream and
 * sensor builders lay out their own fields. The functions keep no state between calls.
 */
#include "tools/radiosim/frames.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>

namespace tools::radiosim {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutF32(Bytes& b, float v) { Put32(b, std::bit_cast<uint32_t>(v)); }

// Does no bounds check: the caller must make sure that at + 1 lies inside the span, as DecodeFrame
// does with its size tests.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened before the shift, because a uint8_t promotes to signed int and a high
  // byte shifted by 24 could reach the sign bit.
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint32_t ZlibFrameCrc(std::span<const uint8_t> frame) {
  // Works on a copy, so the caller's frame keeps its checksum field.
  Bytes copy(frame.begin(), frame.end());
  for (size_t i = 14; i < 18 && i < copy.size(); ++i) copy[i] = 0;
  return static_cast<uint32_t>(crc32(0L, copy.data(), static_cast<uInt>(copy.size())));
}

Bytes EncodeFrame(const Frame& f, bool withCrc) {
  Bytes b;
  b.reserve(18 + f.payload.size());
  Put16(b, f.product);
  Put16(b, f.cmd);
  // The length field has 16 bits, so a payload must stay within 65535 bytes for the header to
  // describe it.
  Put16(b, static_cast<uint16_t>(f.payload.size()));
  Put32(b, f.address);
  Put32(b, f.status);
  Put32(b, 0);
  b.insert(b.end(), f.payload.begin(), f.payload.end());
  if (withCrc) {
    // The field still holds the zeros written above, and the sum is patched in afterwards.
    const uint32_t crc = ZlibFrameCrc(b);
    for (int i = 0; i < 4; ++i) b[14 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  return b;
}

std::optional<Frame> DecodeFrame(std::span<const uint8_t> bytes, bool* crcOk) {
  if (bytes.size() < 18) return std::nullopt;
  const uint16_t length = Get16(bytes, 4);
  // Extra bytes at the end are accepted and ignored: with a length of 4, a 30-byte buffer yields a
  // 4-byte payload, and the checksum covers the first 22 bytes.
  if (bytes.size() < 18u + length) return std::nullopt;
  Frame f;
  f.product = Get16(bytes, 0);
  f.cmd = Get16(bytes, 2);
  f.address = Get32(bytes, 6);
  f.status = Get32(bytes, 10);
  f.payload.assign(bytes.begin() + 18, bytes.begin() + 18 + length);
  if (crcOk != nullptr) *crcOk = Get32(bytes, 14) == ZlibFrameCrc(bytes.first(18u + length));
  return f;
}

std::vector<uint16_t> CommandIds(const std::vector<Frame>& frames) {
  std::vector<uint16_t> out;
  for (const Frame& f : frames) out.push_back(f.cmd);
  return out;
}

std::vector<Frame> OnlyCommands(const std::vector<Frame>& frames,
                                std::initializer_list<uint16_t> cmds) {
  std::vector<Frame> out;
  for (const Frame& f : frames) {
    if (std::ranges::find(cmds, f.cmd) != cmds.end()) out.push_back(f);
  }
  return out;
}

Bytes EncodeStream(uint16_t product, uint16_t cmd, uint16_t count, uint8_t channels,
                   uint8_t channel, std::span<const uint8_t> payload) {
  Bytes b;
  b.reserve(10 + payload.size());
  Put16(b, product);
  Put16(b, cmd);
  Put16(b, static_cast<uint16_t>(payload.size()));
  Put16(b, count);
  b.push_back(channels);
  b.push_back(channel);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes SensorsFrame(uint16_t product, uint16_t version, const SensorReadings& r) {
  Bytes b;
  Put16(b, product);
  Put16(b, 0x1F00);
  Put16(b, version);
  // The order is the wire order and differs between the sensor layouts. Here ipit precedes upit,
  // and swr precedes peakPower.
  for (uint16_t v : {r.hfFwd, r.hfRev, r.vhfFwd, r.alc, r.ipit, r.upit}) Put16(b, v);
  for (float v : {r.temperatureD, r.rmsPower, r.swr, r.peakPower}) PutF32(b, v);
  return b;
}

Bytes OktSensorsFrame(uint16_t product, uint16_t version, uint32_t crc, const SensorReadings& r) {
  Bytes b;
  Put16(b, product);
  Put16(b, 0x1F00);
  Put16(b, version);
  Put32(b, crc);
  b.insert(b.end(), {0xA5, 0xA5, 0xA5});  // bytes 10-12, not read
  // Only the low eight bits go out, so a reading of 300 is sent as 44.
  b.push_back(static_cast<uint8_t>(r.ipit));
  b.push_back(static_cast<uint8_t>(r.upit));
  for (float v : {r.temperatureD, r.temperaturePa, r.rmsPower, r.peakPower, r.swr}) PutF32(b, v);
  return b;
}

Bytes Fw93SensorsFrame(uint16_t product, uint32_t address, const SensorReadings& r) {
  Frame f{product, 24, address, 0, {}};
  Bytes& p = f.payload;
  // These five values fill bytes 18 to 27 of the finished frame, with upit before ipit and no
  // vhfFwd.
  for (uint16_t v : {r.hfFwd, r.hfRev, r.alc, r.upit, r.ipit}) Put16(p, v);
  Put16(p, 0);  // bytes 28-29, not read
  for (float v : {r.temperatureD, r.rmsPower, r.swr, r.peakPower}) PutF32(p, v);
  return EncodeFrame(f);
}

Bytes ButtonsFrame(uint16_t product, uint32_t data) {
  Frame f{product, 11, 0, 0, {}};
  Put32(f.payload, data);
  return EncodeFrame(f);
}

}  // namespace tools::radiosim
