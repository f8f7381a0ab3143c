#include "vesk/internal/device/commands/crc.hpp"

#include <algorithm>
#include <array>

#include "vesk/internal/device/commands/command.hpp"
#include "vesk/internal/utils/crc32.hpp"
#include "vesk/pkg/udpCommands/byte_order.hpp"

namespace vesk::device::commands {

namespace {
constexpr size_t kHeader = udpCommands::DevicesHeader::kSize;
constexpr size_t kCrcAt = udpCommands::DevicesHeader::kCrcOffset;
}  // namespace

namespace detail {
void NilCommand() { udpCommands::Panic("nil command"); }
uint32_t Crc(std::span<const uint8_t> frame) { return utils::CRC32(frame); }
}  // namespace detail

uint32_t FrameCrc(std::span<const uint8_t> frame) {
  // The header is copied so the received frame is never written to; the payload is covered
  // by running the table on from the header's register value.
  const size_t headLen = std::min(frame.size(), kHeader);
  std::array<uint8_t, kHeader> head{};
  std::copy(frame.begin(), frame.begin() + headLen, head.begin());
  for (size_t i = kCrcAt; i < std::min(headLen, kCrcAt + 4); ++i) head[i] = 0;
  uint32_t reg = 0xFFFFFFFFu;
  auto run = [&reg](std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) reg = (reg >> 8) ^ utils::kCrcTable[(reg ^ b) & 0xFF];
  };
  run(std::span<const uint8_t>(head).first(headLen));
  run(frame.subspan(headLen));
  return ~reg;
}

std::optional<uint32_t> StoredCrc(std::span<const uint8_t> frame) {
  if (frame.size() < kHeader) return std::nullopt;
  udpCommands::Reader r(frame.subspan(kCrcAt, 4));
  return r.U32();
}

bool VerifyCrc(std::span<const uint8_t> frame) {
  if (frame.size() < kHeader) return false;
  udpCommands::Reader r(frame);
  r.Skip(4);
  const size_t length = r.U16();
  if (frame.size() < kHeader + length) return false;
  return FrameCrc(frame.first(kHeader + length)) == *StoredCrc(frame);
}

}  // namespace vesk::device::commands
