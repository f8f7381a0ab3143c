#include "vesk/internal/utils/math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::utils {

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kHalfPi = std::numbers::pi / 2;
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kFuzzyDigits = 1e12;
}  // namespace

bool FuzzyCompare(double a, double b) {
  // NaN fails every comparison and an infinity makes |a - b| NaN or infinite, so both come out
  // unequal without a test of their own; 0 >= 1e12 * |b| holds only for b = 0.
  return std::min(std::abs(a), std::abs(b)) >= kFuzzyDigits * std::abs(a - b);
}

bool IsFuzzyNull(double x) { return std::abs(x) <= 1e-12; }

double MaxAbs(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return std::max(std::abs(a), std::abs(b));
}

double Atan2(double y, double x) {
  if (x == 0) {
    if (y > 0) return kHalfPi;
    if (y == 0) return 0;
    return -kHalfPi;
  }
  double r = y / x;
  if (std::abs(r) < 1) {
    r = r / (1 + 0.28 * r * r);
    if (x < 0) return y < 0 ? r - kPi : r + kPi;
    return r;
  }
  r = kHalfPi - r / (r * r + 0.28);
  return y < 0 ? r - kPi : r;
}

namespace {
// Truncating remainder that takes the sign of the dividend. In C++ INT64_MIN % -1 overflows;
// mathematically the remainder by -1 is always 0.
int64_t rem(int64_t dividend, int64_t divisor) {
  if (divisor == -1) return 0;
  return dividend % divisor;
}
}  // namespace

int64_t GCD(int64_t a, int64_t b) {
  for (;;) {
    if (a == 0) return b;
    b = rem(b, a);
    if (b == 0) return a;
    a = rem(a, b);
  }
}

int ScaleTo255(int percent) {
  constexpr int kLow = 0;
  constexpr int kHigh = 100;
  if (percent < kLow || percent > kHigh) {
    logs::Errorf("utils:ScaleTo255:percent %d out of range %d-%d", percent, kLow, kHigh);
    percent = Clamp(percent, kLow, kHigh);
  }
  const double v = std::sqrt(0.01 * percent) * 255;
  return static_cast<int>(Clamp(v, 0.0, 255.0));
}

double FromDB(double db) { return std::pow(10.0, 0.05 * db); }

double ToDB(double x) { return std::log(x) * std::numbers::log10e * 20; }

int64_t NextTwoPow(int64_t n) {
  constexpr int64_t kLargest = int64_t{1} << 62;
  if (n <= 0 || n > kLargest) return 0;
  uint64_t v = static_cast<uint64_t>(n) - 1;
  for (int shift : {1, 2, 4, 8, 16, 32}) v |= v >> shift;
  return static_cast<int64_t>(v + 1);
}

std::complex<double> Polar1(double angleRad) { return {std::cos(angleRad), std::sin(angleRad)}; }

double Mod2Pi(double angleRad) {
  if (!std::isfinite(angleRad)) return std::numeric_limits<double>::quiet_NaN();
  // The loops give the exact answer for the phases the callers keep near [0, 2pi) and never
  // spin for long; far-off angles take the remainder first so the loops stay short.
  if (std::abs(angleRad) > 64 * kTwoPi) angleRad = std::fmod(angleRad, kTwoPi);
  while (angleRad >= kTwoPi) angleRad -= kTwoPi;
  while (angleRad < 0) angleRad += kTwoPi;
  // Adding 2pi to a tiny negative angle can round up to exactly 2pi.
  if (angleRad >= kTwoPi) angleRad = 0;
  return angleRad;
}

double Smooth(double x, double y, double k) { return (1 - k) * x + k * y; }

std::complex<double> CMulF(std::complex<double> z, double k) {
  return {z.real() * k, z.imag() * k};
}

}  // namespace vesk::utils
