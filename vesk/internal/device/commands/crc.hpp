#pragma once
// The CRC-32 of a received device frame, checked the way the radio computed it: over the
// header and the payload its length announces, with the crc field (bytes 14-17) taken as zero.
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <span>

namespace vesk::device::commands {

// The CRC-32 of frame with bytes 14-17 (those of them it has) read as zero.
uint32_t FrameCrc(std::span<const uint8_t> frame);

// The crc field of the frame (little-endian at byte 14), none when the frame is shorter than a
// header.
std::optional<uint32_t> StoredCrc(std::span<const uint8_t> frame);

// True when frame holds a header, the header's length of payload after it, and a crc field that
// matches the CRC of those 18 + length bytes. Bytes beyond them are not covered.
bool VerifyCrc(std::span<const uint8_t> frame);

}  // namespace vesk::device::commands
