#pragma once
// The pieces of the linear-prediction search of the FLAC encoder: analysis windows,
// autocorrelation, the Levinson-Durbin recursion, the choice of a predictor order and the
// quantisation of its coefficients. Pure functions over the caller's arrays. Thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/internal/dsp/flac/flac.hpp"

namespace vesk::dsp::flac {

enum class WindowKind { Tukey = 0, PartialTukey = 1, PunchoutTukey = 2 };

struct WindowSpec {
  WindowKind kind;
  int parts;
};

// Coefficient rows of orders 1..12 (row m - 1 holds a_1..a_m) and the error left at each.
using LpcCoefs = std::array<std::array<double, kMaxLpcOrder>, kMaxLpcOrder>;
using LpcErrs = std::array<double, kMaxLpcOrder>;

// A Tukey window with taper p over all of w.
void TukeyInto(std::span<double> w, double p);
std::vector<std::vector<double>> BuildWindows(int n, std::span<const WindowSpec> specs);

// Coefficient precision in bits for a block of n samples.
int LpcPrecision(int n);

// autoc[l] = sum over j = l..n-1 of x[j] * x[j - l], for l = 0..maxLag.
void Autocorrelation(std::span<const double> x, int maxLag, std::span<double> autoc);

// A stretch [begin, end) of samples; outside a window's runs the window is zero.
struct WindowRun {
  int begin;
  int end;
};
// The runs of a window's nonzero values in order, short gaps of zeros taken into the runs.
std::vector<WindowRun> NonZeroRuns(std::span<const double> w);
// The same sums over a windowed signal x (all of it windowed) with j only in the window's runs:
// a sample where the window is zero adds a zero product to each sum, which leaves it as it was
// (a sum that starts at +0 never becomes -0), so the sums equal those over all of x.
void Autocorrelation(std::span<const double> x, std::span<const WindowRun> runs, int maxLag,
                     std::span<double> autoc);

// The highest order completed (0..maxOrder); fills coefs and errs up to it.
int Levinson(std::span<const double> autoc, int maxOrder, LpcCoefs& coefs, LpcErrs& errs);

// The order 1..maxOrder with the smallest estimated frame cost (`residual`: its bits per
// residual sample from the error's mean over the order's n - m residual samples); and the same
// with the mean over the block's n samples (`block`), which the error sums over, so it weighs
// the higher orders a little less. The two differ only near a tie; the lower order of equal
// costs wins, order 1 when no cost compares smaller than infinity.
struct OrderGuess {
  int residual;
  int block;
};
OrderGuess BestOrder(const LpcErrs& errs, int maxOrder, int n, int bitsPerCoef);

// Quantises a_1..a_m to `precision` bits; gives false when no shift in 0..15 fits.
bool Quantize(std::span<const double> coefs, int precision, std::span<int32_t> qlp, int& shift);

}  // namespace vesk::dsp::flac
