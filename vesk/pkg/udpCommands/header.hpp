#pragma once
// The 18-byte header of every frame on a radio's command port: product id, command id, payload
// length, address, status and the CRC-32 of the whole frame, little-endian and packed.
// Thread-safety: a plain value owned by one task (Bytes reuses the header's own buffer).

#include <array>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace vesk::udpCommands {

class DevicesHeader {
 public:
  static constexpr uint32_t kSize = 18;
  // Where the CRC sits in the frame; it is computed with these 4 bytes zero.
  static constexpr size_t kCrcOffset = 14;

  DevicesHeader() = default;
  DevicesHeader(uint16_t productId, uint16_t cmdId, uint16_t length, uint32_t address,
                uint32_t status, uint32_t crc)
      : productId_(productId),
        cmdId_(cmdId),
        length_(length),
        address_(address),
        status_(status),
        crc_(crc) {}

  uint32_t Size() const { return kSize; }
  // The wire layout, written into the header's own buffer (valid until the next call).
  std::span<const uint8_t> Bytes();
  // The reverse of Bytes; any length but 18 is refused and the header is left as it was.
  common::Status SetBytes(std::span<const uint8_t> data);
  // Writes the layout into out (at least 18 bytes).
  void Put(std::span<uint8_t> out) const;

  uint16_t ProductID() const { return productId_; }
  void SetProductID(uint16_t v) { productId_ = v; }
  uint16_t CmdID() const { return cmdId_; }
  void SetCmdID(uint16_t v) { cmdId_ = v; }
  uint16_t Length() const { return length_; }
  void SetLength(uint16_t v) { length_ = v; }
  uint32_t Address() const { return address_; }
  void SetAddress(uint32_t v) { address_ = v; }
  // An answer's status read as signed: negative when the radio refuses.
  uint32_t Status() const { return status_; }
  void SetStatus(uint32_t v) { status_ = v; }
  uint32_t Crc32() const { return crc_; }
  void SetCrc32(uint32_t v) { crc_ = v; }

  bool operator==(const DevicesHeader& o) const {
    return productId_ == o.productId_ && cmdId_ == o.cmdId_ && length_ == o.length_ &&
           address_ == o.address_ && status_ == o.status_ && crc_ == o.crc_;
  }

 private:
  uint16_t productId_ = 0;
  uint16_t cmdId_ = 0;
  uint16_t length_ = 0;
  uint32_t address_ = 0;
  uint32_t status_ = 0;
  uint32_t crc_ = 0;
  std::array<uint8_t, kSize> out_{};
};

// The header at the front of a frame (its first 18 bytes; the payload that follows is not
// read). A frame shorter than the header is refused.
common::Result<DevicesHeader> ParseDeviceHeader(std::span<const uint8_t> frame);

}  // namespace vesk::udpCommands
