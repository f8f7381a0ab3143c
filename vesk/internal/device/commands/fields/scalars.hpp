#pragma once
// The one-value payloads (switches, counters, frequencies in tenths of a hertz) and the two
// frequency constructors of the radio families.
// Thread-safety: plain values owned by one task.

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "vesk/pkg/udpCommands/field.hpp"

namespace vesk::device::commands::fields {

namespace detail {
common::Status ScalarSizeError(const char* name, size_t want, size_t got);
}  // namespace detail

// One little-endian value of type T; a bool is one byte, 1 for true.
template <typename T>
class ScalarField final : public udpCommands::Field {
 public:
  ScalarField() = default;
  explicit ScalarField(T v) : Value(v) {}

  common::Status SetBytes(std::span<const uint8_t> data) override;
  uint32_t Size() const override { return sizeof(T); }
  void Put(std::span<uint8_t> out) const override;

  T Value{};
};

using BoolField = ScalarField<bool>;
using Uint8Field = ScalarField<uint8_t>;
using Int32Field = ScalarField<int32_t>;
using Uint32Field = ScalarField<uint32_t>;
using Int64Field = ScalarField<int64_t>;
using Uint64Field = ScalarField<uint64_t>;

extern template class ScalarField<bool>;
extern template class ScalarField<uint8_t>;
extern template class ScalarField<int32_t>;
extern template class ScalarField<uint32_t>;
extern template class ScalarField<int64_t>;
extern template class ScalarField<uint64_t>;

// Tenths of a hertz, truncated toward zero (1.25 Hz gives 12).
Uint64Field NewFreqFw93(double hz);
// Tenths of a hertz, rounded to nearest with halves away from zero (1.25 Hz gives 13).
Uint64Field NewFreqDDC30(double hz);

}  // namespace vesk::device::commands::fields
