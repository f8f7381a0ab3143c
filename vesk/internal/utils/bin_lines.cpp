#include "vesk/internal/utils/bin_lines.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "vesk/internal/utils/math.hpp"

namespace vesk::utils {
namespace {

// The mantissa's top 8 bits pick c = 1 + i / 256 at or below it; ln(m) = ln(c) + ln(m / c),
// with r = m / c - 1 in [0, 1 / 256), where five terms of the series leave less than 1e-15.
constexpr int kTableBits = 8;
constexpr size_t kTableSize = size_t{1} << kTableBits;

struct logTable {
  std::array<double, kTableSize> inverse;  // 1 / c
  std::array<double, kTableSize> log;      // ln(c)
};

const logTable& table() {
  static const logTable t = [] {
    logTable l{};
    for (size_t i = 0; i < kTableSize; ++i) {
      const double c = 1 + static_cast<double>(i) / kTableSize;
      l.inverse[i] = 1 / c;
      l.log[i] = std::log(c);
    }
    return l;
  }();
  return t;
}

constexpr double kDbPerNeper = 10 * std::numbers::log10e;
constexpr double kDbPerOctave = kDbPerNeper * std::numbers::ln2;
constexpr uint64_t kMantissa = (uint64_t{1} << 52) - 1;
constexpr uint64_t kOne = std::bit_cast<uint64_t>(1.0);
// 2^52 as a double: its bits plus a small integer read back as 2^52 plus that integer.
constexpr double kTwo52 = 4503599627370496.0;
constexpr uint64_t kTwo52Bits = std::bit_cast<uint64_t>(kTwo52);

using V2d = double __attribute__((vector_size(16)));
using V2u = uint64_t __attribute__((vector_size(16)));

bool isNormal(double v) {
  return v >= std::numeric_limits<double>::min() && v <= std::numeric_limits<double>::max();
}

size_t tableIndex(uint64_t bits) { return (bits >> (52 - kTableBits)) & (kTableSize - 1); }

// The dB of normal powers given by their bits, one (double) or two at a time (V2d), with the
// table's entries for them: the same operations in the same order either way.
template <typename D, typename U>
D dbOf(U bits, D inverse, D log) {
  const D octaves = std::bit_cast<D>((bits >> 52) | kTwo52Bits) - (kTwo52 + 1023);
  const D r = std::bit_cast<D>((bits & kMantissa) | kOne) * inverse - 1;
  // In pairs of terms rather than one nested product: a shorter chain of dependent steps.
  const D r2 = r * r;
  const D series = (r - 0.5 * r2) + r2 * r * ((1.0 / 3 - 0.25 * r) + r2 * 0.2);
  return octaves * kDbPerOctave + kDbPerNeper * (log + series);
}

double dbOf(double v, const logTable& t) {
  if (!isNormal(v)) return 10 * std::log10(v);
  const auto bits = std::bit_cast<uint64_t>(v);
  const size_t i = tableIndex(bits);
  return dbOf(bits, t.inverse[i], t.log[i]);
}

}  // namespace

void PowersToDb(std::span<double> values) {
  const logTable& t = table();
  double* p = values.data();
  const size_t n = values.size();
  size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    if (!isNormal(p[k]) || !isNormal(p[k + 1])) {
      p[k] = dbOf(p[k], t);
      p[k + 1] = dbOf(p[k + 1], t);
      continue;
    }
    V2u bits;
    std::memcpy(&bits, p + k, sizeof bits);
    const size_t i0 = tableIndex(bits[0]), i1 = tableIndex(bits[1]);
    const V2d db = dbOf(bits, V2d{t.inverse[i0], t.inverse[i1]}, V2d{t.log[i0], t.log[i1]});
    std::memcpy(p + k, &db, sizeof db);
  }
  for (; k < n; ++k) p[k] = dbOf(p[k], t);
}

std::span<int8_t> SpectrumCompress(std::span<double> values, std::span<int8_t> out) {
  const size_t count = std::min(values.size(), out.size());
  for (size_t i = 0; i < count; ++i) {
    double v = Clamp(values[i], kSpectrumMinDb, kSpectrumMaxDb);
    if (std::isnan(v)) v = kSpectrumMinDb;
    values[i] = v;
    // -125..50 fits an int, whose conversion truncates toward zero as std::trunc does, in one
    // instruction rather than a rounding call per bin.
    out[i] = static_cast<int8_t>(static_cast<int>(v + kSpectrumOffsetDb));
  }
  return out.first(count);
}

namespace {

// Max-hold thinning into out, which holds n values (the tail that no source reaches stays T{});
// the caller has made sure the line is longer than n.
template <typename T, typename Max>
void thin(std::span<const T> line, double step, std::span<T> out, Max max) {
  double b = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    size_t j = static_cast<size_t>(std::round(b));
    if (j >= line.size()) break;
    T d = line[j];
    const double e = b + step;
    const size_t end = std::min(static_cast<size_t>(e), line.size());
    for (; j < end; ++j) d = max(d, line[j]);
    out[i] = d;
    b = e;
  }
}

// Kept in exactly this form so that the bin edges match the receivers' other users bit for bit.
double thinningStep(size_t length, uint32_t n) {
  return (1.0 / n) / (1.0 / static_cast<double>(length));
}

}  // namespace

std::vector<int8_t> SpectrumResize(std::span<const int8_t> line, uint32_t n) {
  if (line.empty() || n == 0) return {};
  const double step = thinningStep(line.size(), n);
  if (step < 1) return {line.begin(), line.end()};
  std::vector<int8_t> out(n, 0);
  thin<int8_t>(line, step, out, [](int8_t a, int8_t b) { return std::max(a, b); });
  return out;
}

std::span<double> SpectrumResizePowers(std::span<const double> line, uint32_t n,
                                       std::span<double> out) {
  if (line.empty() || n == 0) return {};
  const double step = thinningStep(line.size(), n);
  if (step < 1) {
    std::copy(line.begin(), line.end(), out.begin());
    return out.first(line.size());
  }
  const auto kept = out.first(n);
  std::fill(kept.begin(), kept.end(), 0.0);
  // Passes over a NaN, as the byte line's maximum passes over a NaN's floor byte: std::fmax's
  // rule, written out so that it compiles to a compare instead of a call into libm per bin.
  thin<double>(line, step, kept, [](double a, double b) { return std::isnan(a) || b > a ? b : a; });
  return kept;
}

void SpectrumSmoother::Smooth(std::span<double> line) {
  if (previous_.size() == line.size()) {
    for (size_t i = 0; i < line.size(); ++i) {
      line[i] = 0.5 * previous_[i] + 0.5 * line[i];
      previous_[i] = line[i];
    }
    return;
  }
  previous_.assign(line.begin(), line.end());
}

}  // namespace vesk::utils
