#pragma once
// Range-checked narrowing of values that come from the user or the wire into the radios'
// integer fields. A plain cast of NaN, a negative or an out-of-range float is undefined, and of
// a wider integer silently wraps (a keyer speed of 65536 would become 0), so every such
// conversion goes through these: NaN and negative give 0, above the maximum gives the maximum.
// Thread-safety: pure functions.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace vesk::device::commands::fields {

template <std::unsigned_integral T>
T SaturateFloat(double v) {
  if (!(v > 0)) return 0;  // NaN, negative and zero
  // max + 1 is a power of two and exact as a double, unlike max itself for 64 bits.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  if (v >= kLimit) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

template <std::unsigned_integral T, std::unsigned_integral U>
T SaturateUint(U v) {
  if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace vesk::device::commands::fields
