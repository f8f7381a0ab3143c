/*
 * Packs and unpacks a device header in one fixed field order, 2+2+2+4+4+4 = 18 bytes, so the
 * writer chain and the reads must change together. The CRC travels as the stored value, neither
 * computed nor compared here; a field set after Bytes needs another Bytes call to reach the
 * buffer.
 */
#include "vesk/pkg/udpCommands/header.hpp"

#include "common/format.hpp"
#include "common/little_endian.hpp"

namespace vesk::udpCommands {

std::span<const uint8_t> DevicesHeader::Bytes() {
  Put(out_);
  return out_;
}

void DevicesHeader::Put(std::span<uint8_t> out) const {
  common::LittleEndianWriter(out)
      .U16(productId_)
      .U16(cmdId_)
      .U16(length_)
      .U32(address_)
      .U32(status_)
      .U32(crc_);
}

common::Status DevicesHeader::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) {
    return common::Fail(common::Sprintf("devices header of %d bytes, want %d", data.size(), kSize));
  }
  common::LittleEndianReader r(data);
  productId_ = r.U16();
  cmdId_ = r.U16();
  length_ = r.U16();
  address_ = r.U32();
  status_ = r.U32();
  crc_ = r.U32();
  return common::Ok();
}

common::Result<DevicesHeader> ParseDeviceHeader(std::span<const uint8_t> frame) {
  if (frame.size() < DevicesHeader::kSize) {
    return common::Fail(common::Sprintf("frame of %d bytes is shorter than header", frame.size()));
  }
  // SetBytes takes exactly 18 bytes, so the payload is cut off first.
  DevicesHeader h;
  if (auto s = h.SetBytes(frame.first(DevicesHeader::kSize)); !s) return common::Fail(s.error());
  return h;
}

}  // namespace vesk::udpCommands
