/*
 * Encodes and decodes the one-value payloads through one template whose branches are picked at
 * compile time from T. Decoding checks the length first, so a refused payload leaves Value as it
 * was. The member bodies live here, so a new scalar type needs a name, an instantiation below and
 * the extern line in the header.
 */
#include "vesk/internal/device/commands/fields/scalars.hpp"

#include <cmath>

#include "common/format.hpp"
#include "common/little_endian.hpp"
#include "vesk/internal/device/commands/fields/saturate.hpp"

namespace vesk::device::commands::fields {

namespace detail {
common::Status ScalarSizeError(const char* name, size_t want, size_t got) {
  return common::Fail(common::Sprintf("%s field: want %d bytes, got %d", name, want, got));
}
}  // namespace detail

namespace {
template <typename T>
constexpr const char* kName = "";
template <>
constexpr const char* kName<bool> = "bool";
template <>
constexpr const char* kName<uint8_t> = "uint8";
template <>
constexpr const char* kName<int32_t> = "int32";
template <>
constexpr const char* kName<uint32_t> = "uint32";
template <>
constexpr const char* kName<int64_t> = "int64";
template <>
constexpr const char* kName<uint64_t> = "uint64";
}  // namespace

template <typename T>
common::Status ScalarField<T>::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != sizeof(T)) return detail::ScalarSizeError(kName<T>, sizeof(T), data.size());
  common::LittleEndianReader r(data);
  // bool is tested ahead of the width, as it is one byte too and would otherwise take the U8
  // branch.
  if constexpr (std::is_same_v<T, bool>) {
    Value = r.Bool();
  } else if constexpr (sizeof(T) == 1) {
    Value = r.U8();
  } else if constexpr (sizeof(T) == 4) {
    // The word is read unsigned and the cast restores the sign: ff ff ff ff gives -1 for int32_t.
    Value = static_cast<T>(r.U32());
  } else {
    Value = static_cast<T>(r.U64());
  }
  return common::Ok();
}

template <typename T>
void ScalarField<T>::Put(std::span<uint8_t> out) const {
  common::LittleEndianWriter w(out);
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(Value);
  } else if constexpr (sizeof(T) == 1) {
    w.U8(Value);
  } else if constexpr (sizeof(T) == 4) {
    w.U32(static_cast<uint32_t>(Value));
  } else {
    w.U64(static_cast<uint64_t>(Value));
  }
}

template class ScalarField<bool>;
template class ScalarField<uint8_t>;
template class ScalarField<int32_t>;
template class ScalarField<uint32_t>;
template class ScalarField<int64_t>;
template class ScalarField<uint64_t>;

Uint64Field NewFreqFw93(double hz) {
  // Scaling comes before saturation, so NaN or a negative hz ends as 0.
  return Uint64Field(SaturateFloat<uint64_t>(std::trunc(hz * 10)));
}

Uint64Field NewFreqDDC30(double hz) {
  // Rounding must precede SaturateFloat, whose cast drops the fraction: 7.06 Hz scales to 70.6 and
  // gives 71, not 70.
  return Uint64Field(SaturateFloat<uint64_t>(std::round(hz * 10)));
}

}  // namespace vesk::device::commands::fields
