#include "kindrel/internal/utils/bytes.hpp"

namespace kindrel::utils {
namespace {

template <typename T>
void put(DiscoverBytes& out, size_t& at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out[at++] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
T get(std::span<const uint8_t> in, size_t& at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T(in[at++]) << (8 * i));
  return value;
}

}  // namespace

DiscoverBytes ToBytes(const models::Discover& p) {
  DiscoverBytes out{};
  size_t at = 0;
  put(out, at, p.Product);
  put(out, at, p.Cmd);
  put(out, at, p.Serial);
  put(out, at, p.Date);
  put(out, at, p.Ip);
  put(out, at, p.StaticIp);
  put(out, at, p.Port);
  put(out, at, p.Mode);
  put(out, at, p.Crc);
  return out;
}

std::optional<models::Discover> FromBytes(std::span<const uint8_t> in) {
  if (in.size() < models::kDiscoverSize) return std::nullopt;
  models::Discover p;
  size_t at = 0;
  p.Product = get<uint16_t>(in, at);
  p.Cmd = get<uint16_t>(in, at);
  p.Serial = get<uint32_t>(in, at);
  p.Date = get<uint16_t>(in, at);
  p.Ip = get<uint32_t>(in, at);
  p.StaticIp = get<uint32_t>(in, at);
  p.Port = get<uint16_t>(in, at);
  p.Mode = get<uint16_t>(in, at);
  p.Crc = get<uint16_t>(in, at);
  return p;
}

uint16_t CalcCrc32(const models::Discover& packet) {
  models::Discover zeroed = packet;
  zeroed.Crc = 0;
  DiscoverBytes bytes = ToBytes(zeroed);
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<uint32_t>(bytes[i] | (bytes[i + 1] << 8));
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

}  // namespace kindrel::utils
