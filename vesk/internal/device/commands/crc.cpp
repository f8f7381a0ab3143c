#include "vesk/internal/device/commands/crc.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/error.hpp"
#include "common/little_endian.hpp"
#include "vesk/internal/device/commands/command.hpp"
#include "vesk/internal/utils/crc32.hpp"

namespace vesk::device::commands {

namespace {
constexpr size_t kHeader = udpCommands::DevicesHeader::kSize;
constexpr size_t kCrcAt = udpCommands::DevicesHeader::kCrcOffset;
}  // namespace

namespace detail {
void NilCommand() { common::Fatal("nil command"); }
uint32_t Crc(std::span<const uint8_t> frame) { return utils::CRC32(frame); }
}  // namespace detail

uint32_t FrameCrc(std::span<const uint8_t> frame) {
  // The radio computed the CRC with the field zero; the received frame is never written to, so
  // the check runs on a copy (on the stack for every datagram size a socket delivers).
  constexpr size_t kStack = 2048;
  std::array<uint8_t, kStack> stack;
  std::vector<uint8_t> heap;
  std::span<uint8_t> copy;
  if (frame.size() <= kStack) {
    copy = std::span<uint8_t>(stack).first(frame.size());
  } else {
    heap.resize(frame.size());
    copy = heap;
  }
  std::copy(frame.begin(), frame.end(), copy.begin());
  for (size_t i = kCrcAt; i < std::min(frame.size(), kCrcAt + 4); ++i) copy[i] = 0;
  return utils::CRC32(std::span<const uint8_t>(copy));
}

std::optional<uint32_t> StoredCrc(std::span<const uint8_t> frame) {
  if (frame.size() < kHeader) return std::nullopt;
  common::LittleEndianReader r(frame.subspan(kCrcAt, 4));
  return r.U32();
}

bool VerifyCrc(std::span<const uint8_t> frame) {
  if (frame.size() < kHeader) return false;
  common::LittleEndianReader r(frame);
  r.Skip(4);
  const size_t length = r.U16();
  if (frame.size() < kHeader + length) return false;
  return FrameCrc(frame.first(kHeader + length)) == *StoredCrc(frame);
}

}  // namespace vesk::device::commands
