/*
 * Turns payload records into bytes and back: Bytes allocates a zeroed buffer of the record's Size
 * and has Put fill it, while SetBytes accepts only the exact length.
 */
#include "vesk/pkg/udpCommands/field.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace vesk::udpCommands {

std::vector<uint8_t> Field::Bytes() const {
  std::vector<uint8_t> out(Size(), 0);
  Put(out);
  return out;
}

common::Status EmptyField::SetBytes(std::span<const uint8_t> data) {
  if (!data.empty())
    return common::Fail(common::Sprintf("empty field: want 0 bytes, got %d", data.size()));
  return common::Ok();
}

common::Status RxField::SetBytes(std::span<const uint8_t> data) {
  // Checked before the copy, so a refused frame leaves Data as it was.
  if (data.size() != kSize) {
    return common::Fail(common::Sprintf("rx field: want %d bytes, got %d", kSize, data.size()));
  }
  std::copy(data.begin(), data.end(), Data.begin());
  return common::Ok();
}

// out needs room for all of Data, since std::copy checks no bounds.
void RxField::Put(std::span<uint8_t> out) const {
  std::copy(Data.begin(), Data.end(), out.begin());
}

RxField NewRxField() { return RxField{}; }

}  // namespace vesk::udpCommands
