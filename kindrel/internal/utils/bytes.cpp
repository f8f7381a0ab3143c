/*
 * Writes and reads the packet field by field in one fixed order, which both directions must share,
 * and computes the checksum over the written form.
 */
#include "kindrel/internal/utils/bytes.hpp"

#include "common/little_endian.hpp"

namespace kindrel::utils {

DiscoverBytes ToBytes(const models::Discover& p) {
  DiscoverBytes out{};
  common::LittleEndianWriter(out)
      .U16(p.Product)
      .U16(p.Cmd)
      .U32(p.Serial)
      .U16(p.Date)
      .U32(p.Ip)
      .U32(p.StaticIp)
      .U16(p.Port)
      .U16(p.Mode)
      .U16(p.Crc);
  return out;
}

std::optional<models::Discover> FromBytes(std::span<const uint8_t> in) {
  if (in.size() < models::kDiscoverSize) return std::nullopt;
  models::Discover p;
  common::LittleEndianReader r(in);
  p.Product = r.U16();
  p.Cmd = r.U16();
  p.Serial = r.U32();
  p.Date = r.U16();
  p.Ip = r.U32();
  p.StaticIp = r.U32();
  p.Port = r.U16();
  p.Mode = r.U16();
  p.Crc = r.U16();
  return p;
}

uint16_t CalcCrc32(const models::Discover& packet) {
  models::Discover zeroed = packet;
  zeroed.Crc = 0;
  DiscoverBytes bytes = ToBytes(zeroed);
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    sum += common::LoadLittleEndian<uint16_t>(bytes, i);
    // Folding the carry at each step keeps the sum within 16 bits: 0xFF01 + 0x1A00 = 0x11901
    // becomes 0x1902, whose inverse is 0xE6FD.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

}  // namespace kindrel::utils
