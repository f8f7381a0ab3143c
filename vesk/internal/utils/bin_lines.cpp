#include "vesk/internal/utils/bin_lines.hpp"

#include <algorithm>
#include <cmath>

#include "vesk/internal/utils/math.hpp"

namespace vesk::utils {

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

std::vector<int8_t> SpectrumResize(std::span<const int8_t> line, uint32_t n) {
  if (line.empty() || n == 0) return {};
  // Kept in exactly this form so that the bin edges match the receivers' other users bit for bit.
  const double step = (1.0 / n) / (1.0 / static_cast<double>(line.size()));
  if (step < 1) return {line.begin(), line.end()};
  std::vector<int8_t> out(n, 0);
  double b = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    size_t j = static_cast<size_t>(std::round(b));
    if (j >= line.size()) break;
    int8_t d = line[j];
    const double e = b + step;
    const size_t end = std::min(static_cast<size_t>(e), line.size());
    for (; j < end; ++j) d = std::max(d, line[j]);
    out[i] = d;
    b = e;
  }
  return out;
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
