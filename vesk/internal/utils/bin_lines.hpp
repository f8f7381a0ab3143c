#pragma once
// Spectrum line helpers: dB values to one signed byte per bin, two-line smoothing and max-hold
// thinning to a display width. A line in dB is a list of 64-bit floats; a compressed line holds
// the dB value + 30 as a signed byte (-125..50).
// Thread-safety: the free functions are pure; a SpectrumSmoother is owned by one task.

#include <cstdint>
#include <span>
#include <vector>

namespace vesk::utils {

// The dB range kept by SpectrumCompress and the offset added before the byte is taken.
inline constexpr double kSpectrumMinDb = -155;
inline constexpr double kSpectrumMaxDb = 20;
inline constexpr double kSpectrumOffsetDb = 30;
// The length of the out buffer callers give SpectrumCompress.
inline constexpr size_t kSpectrumMaxBins = 40960;

// Every value, a power, becomes 10 log10 of itself: within 1e-12 dB of the library's log10 (a
// line's byte is truncated dB, so only a value that close to a whole dB can give another byte),
// 0 for 1, and the library's own result for 0 (-inf), negatives and NaN (NaN), infinity and
// subnormals. A table and a short series rather than a library call per bin: a line has up to
// 40960 bins, 70 times a second.
void PowersToDb(std::span<double> values);

// Limits every value to -155..20 dB (written back into values) and stores value + 30, truncated
// toward zero, in out. Returns out cut to the number of values written: min(values, out), so a
// values list longer than out is cut rather than overrun. A NaN value counts as the floor,
// -155 dB (byte -125), since a byte cannot hold NaN.
std::span<int8_t> SpectrumCompress(std::span<double> values, std::span<int8_t> out);

// Max-hold thinning of a compressed line to n bins: bin i takes the signed maximum of the
// source indices round(b_i) .. trunc(b_i + step) - 1, where step = len / n and b_i is the running
// sum of steps (with a fractional step some source values are skipped). A line of n values or
// fewer comes back unchanged (no widening); an empty line, or n = 0, gives an empty line.
std::vector<int8_t> SpectrumResize(std::span<const int8_t> line, uint32_t n);
// SpectrumResize on a line of powers, before they become dB: dB and its byte rise with the
// power, so the byte of the thinned power is the thinned byte. The bins go into out, which holds
// at least min(len, n) values; gives them. A NaN counts below every number.
std::span<double> SpectrumResizePowers(std::span<const double> line, uint32_t n,
                                       std::span<double> out);

// Smooths successive spectrum lines of equal length by averaging each with the previous result.
// Each consumer keeps its own. Allocates only when the line length changes.
class SpectrumSmoother {
 public:
  // Same length as the previous line: every value becomes the mean of it and the previous
  // result. Otherwise (the first line, or a new length) the line stays as it is. Either way
  // the result becomes the previous line.
  void Smooth(std::span<double> line);
  void Reset() { previous_.clear(); }

 private:
  std::vector<double> previous_;
};

}  // namespace vesk::utils
