#include "vesk/pkg/udpCommands/header.hpp"

#include "common/format.hpp"
#include "vesk/pkg/udpCommands/byte_order.hpp"

namespace vesk::udpCommands {

std::span<const uint8_t> DevicesHeader::Bytes() {
  Put(out_);
  return out_;
}

void DevicesHeader::Put(std::span<uint8_t> out) const {
  Writer(out).U16(productId_).U16(cmdId_).U16(length_).U32(address_).U32(status_).U32(crc_);
}

common::Status DevicesHeader::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) {
    return common::Fail(common::Sprintf("devices header of %d bytes, want %d", data.size(), kSize));
  }
  Reader r(data);
  productId_ = r.U16();
  cmdId_ = r.U16();
  length_ = r.U16();
  address_ = r.U32();
  status_ = r.U32();
  crc_ = r.U32();
  return common::Ok();
}

}  // namespace vesk::udpCommands
