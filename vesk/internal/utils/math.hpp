#pragma once
// Small numeric helpers shared by the signal chains, the streams, the drivers and the command
// handlers. Each formula, tolerance and edge case is fixed here so callers can name the helper
// instead of restating it. All angles are in radians, all levels in dB or linear amplitude.
// Thread-safe: pure functions (ScaleTo255 also logs).

#include <complex>
#include <concepts>
#include <cstdint>
#include <numbers>
#include <type_traits>

namespace vesk::utils {

// low if value < low, else high if value > high, else value. The low test comes first, so
// Clamp(5, 10, 0) is 10; a floating NaN fails both tests and passes through unchanged. The type
// follows the value, so Clamp(x, 0, 1) works for a double x.
template <typename T>
requires std::floating_point<T> || std::integral<T>
constexpr T Clamp(T value, std::type_identity_t<T> low, std::type_identity_t<T> high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

// True when min(|a|, |b|) >= 1e12 * |a - b|: equal to about twelve digits. 0 equals only 0;
// anything with a NaN or an infinity is unequal.
bool FuzzyCompare(double a, double b);
// |x| <= 1e-12.
bool IsFuzzyNull(double x);
// The larger of |a| and |b|; NaN when either is NaN.
double MaxAbs(double a, double b);
// Fast approximation of the angle of (x, y) in radians, error below 0.0049 rad (largest near
// +-45 degrees). Atan2(0, x < 0) is +pi; Atan2(0, 0) is 0.
double Atan2(double y, double x);
// Euclid's algorithm with truncating remainders (the sign follows C's %): for non-negative
// inputs the greatest common divisor, GCD(0, 0) = 0, GCD(4, -6) = -2. Defined for every input,
// INT64_MIN included: a remainder by -1 is 0.
int64_t GCD(int64_t a, int64_t b);
// Truncated sqrt(percent / 100) * 255 in 0..255. A percent outside 0..100 logs one ERROR line
// and is clamped first.
int ScaleTo255(int percent);
// 10^(dB / 20): dB to an amplitude ratio.
double FromDB(double db);
// 20 * log10(x): an amplitude ratio to dB; -Inf for 0, NaN below 0.
double ToDB(double x);
// The smallest power of two >= n for n >= 1 (1 -> 1, 5 -> 8, 1024 -> 1024); 0 for n <= 0 and
// for n above 2^62, where no 64-bit signed power of two is large enough.
int64_t NextTwoPow(int64_t n);
// (cos angle, sin angle).
std::complex<double> Polar1(double angleRad);
// The angle brought into [0, 2pi). Gives the same results as repeated subtraction or addition of
// 2pi for ordinary angles, but finishes for any input: NaN and infinities give NaN.
double Mod2Pi(double angleRad);
// (1 - k) * x + k * y: one step of exponential smoothing.
double Smooth(double x, double y, double k);
// (re z * k, im z * k).
std::complex<double> CMulF(std::complex<double> z, double k);

}  // namespace vesk::utils
