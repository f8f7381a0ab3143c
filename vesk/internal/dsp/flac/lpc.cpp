/*
 * Carries a block from analysis windows to quantised predictor coefficients, one stage per
 * function. BuildWindows makes the windows, NonZeroRuns finds where one is nonzero so that
 * Autocorrelation can skip the rest, Levinson turns the sums into coefficients and an error per
 * order, BestOrder picks an order from those errors, and Quantize makes integers and a shift of
 * one order's coefficients. No stage calls the next; the caller hands the arrays on. The
 * autocorrelation sums are kept bit-equal whatever the lane width, so the order of additions
 * matters there.
 */
#include "vesk/internal/dsp/flac/lpc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "vesk/internal/dsp/flac/lanes.hpp"

namespace vesk::dsp::flac {

void TukeyInto(std::span<double> w, double p) {
  std::fill(w.begin(), w.end(), 1.0);
  const size_t len = w.size();
  const size_t taper = static_cast<size_t>(p * 0.5 * static_cast<double>(len));
  // A taper of one sample would make den zero. With 16 samples and p = 0.5 the taper is 4 and den
  // 3, so the window rises 0, 0.25, 0.75, 1 and falls the same way.
  if (taper <= 1) return;
  const double den = static_cast<double>(taper - 1);
  for (size_t i = 0; i < taper; ++i) {
    w[i] = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / den);
    w[len - taper + i] =
        0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(taper - 1 + i) / den);
  }
}

std::vector<std::vector<double>> BuildWindows(int n, std::span<const WindowSpec> specs) {
  std::vector<std::vector<double>> out;
  const double dn = static_cast<double>(n);
  for (const WindowSpec& spec : specs) {
    if (spec.kind == WindowKind::Tukey) {
      std::vector<double> w(static_cast<size_t>(n));
      TukeyInto(w, 0.5);
      out.push_back(std::move(w));
      continue;
    }
    const int parts = spec.parts;
    // c is a part's share of the block when neighbours overlap by a tenth of a part: for two parts
    // c = 1 / 1.9, so of 100 samples part 0 ends at 52 and part 1 starts at 47.
    const double c = 1.0 / (parts - (parts - 1) * 0.1);
    for (int i = 0; i < parts; ++i) {
      size_t s = static_cast<size_t>(i * c * 0.9 * dn);
      size_t e = std::min(static_cast<size_t>(n), static_cast<size_t>((i * c * 0.9 + c) * dn));
      s = std::min(s, e);
      std::vector<double> w(static_cast<size_t>(n), 0.0);
      std::span<double> all(w);
      if (spec.kind == WindowKind::PartialTukey) {
        TukeyInto(all.subspan(s, e - s), 0.5);
      } else {
        // The part itself stays zero and each side gets its own taper; for part 0 the left side is
        // empty, which TukeyInto leaves alone.
        TukeyInto(all.subspan(0, s), 0.5);
        TukeyInto(all.subspan(e), 0.5);
      }
      out.push_back(std::move(w));
    }
  }
  return out;
}

int LpcPrecision(int n) {
  if (n <= 192) return 7;
  if (n <= 384) return 8;
  if (n <= 576) return 9;
  if (n <= 1152) return 10;
  if (n <= 2304) return 11;
  if (n <= 4608) return 12;
  return 13;
}

namespace {

// Vectors of W doubles (a vector size that depends on a template argument is not accepted).
template <int W>
struct Lanes;
template <>
struct Lanes<2> {
  using V = double __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  using V = double __attribute__((vector_size(32)));
};

// Lags 0..M in groups of W vector lanes, one sample at a time: each lane still sums its lag in
// increasing j with separate multiplies and adds, so the sums are those of the plain loop
// whatever W is. Samples outside the runs are skipped: each would add a zero product.
template <int M, int W>
[[gnu::always_inline]] inline void autocorrelationOf(const double* d,
                                                     std::span<const WindowRun> runs,
                                                     double* autoc) {
  using V = typename Lanes<W>::V;
  constexpr int kGroups = (M + W) / W;     // lags 0..W*kGroups-1; the last may be past M
  constexpr int kStart = W * kGroups - 1;  // first j at which every lane's lag is in range
  V acc[kGroups] = {};
  double head[W * kGroups] = {};
  bool inLanes = false;
  // Moves the scalar sums into the lanes once, so that each lag goes on adding to the same running
  // sum in the same order.
  auto toLanes = [&] {
    if (inLanes) return;
    for (int p = 0; p < kGroups; ++p) {
      for (int w = 0; w < W; ++w) acc[p][w] = head[W * p + w];
    }
    inLanes = true;
  };
  for (const WindowRun& run : runs) {
    int j = run.begin;
    // Near the start of the block j - l would be negative for some lanes, so these samples are
    // summed one lag at a time. Runs must ascend: once the lanes are in use, no later run comes
    // back here and head stays final.
    for (; j < kStart && j < run.end; ++j) {
      for (int l = 0; l <= j; ++l) head[l] += d[j] * d[j - l];
    }
    if (j >= run.end) continue;
    toLanes();
    for (; j < run.end; ++j) {
      V dj;
      for (int w = 0; w < W; ++w) dj[w] = d[j];
#pragma GCC unroll 8
      for (int p = 0; p < kGroups; ++p) {
        V v;
        // Reaches back up to kStart samples, even to before the run, so d must point at the whole
        // windowed signal and not at the run.
        for (int w = 0; w < W; ++w) v[w] = d[j - W * p - w];
        acc[p] += dj * v;
      }
    }
  }
  // A block with no sample at or past kStart still has its sums in head.
  toLanes();
  for (int l = 0; l <= M; ++l) autoc[l] = acc[l / W][l % W];
}

#if defined(__x86_64__)
// Four lanes where the processor has AVX; without FMA in the target, so that no multiply and
// add are fused and the sums stay those of the plain loop.
template <int M>
[[gnu::target("avx")]] void autocorrelationAvx(const double* d, std::span<const WindowRun> runs,
                                               double* autoc) {
  autocorrelationOf<M, 4>(d, runs, autoc);
}
#endif

template <int M>
void autocorrelationFor(const double* d, std::span<const WindowRun> runs, double* autoc) {
#if defined(__x86_64__)
  if (WideLanes()) {
    autocorrelationAvx<M>(d, runs, autoc);
    return;
  }
#endif
  autocorrelationOf<M, 2>(d, runs, autoc);
}

}  // namespace

std::vector<WindowRun> NonZeroRuns(std::span<const double> w) {
  // Gaps shorter than this are summed over: a run's start costs more than a few samples.
  constexpr int kShortestGap = 32;
  std::vector<WindowRun> runs;
  const int n = static_cast<int>(w.size());
  int i = 0;
  while (i < n) {
    while (i < n && w[static_cast<size_t>(i)] == 0) ++i;
    if (i == n) break;
    int end = i;
    while (end < n && w[static_cast<size_t>(end)] != 0) ++end;
    // Runs [0, 10) and [30, 50) lie 20 apart and become [0, 50); zeros at the two ends of the
    // window stay outside.
    if (!runs.empty() && i - runs.back().end < kShortestGap) {
      runs.back().end = end;
    } else {
      runs.push_back({i, end});
    }
    i = end;
  }
  return runs;
}

void Autocorrelation(std::span<const double> x, int maxLag, std::span<double> autoc) {
  const WindowRun all{0, static_cast<int>(x.size())};
  Autocorrelation(x, {&all, 1}, maxLag, autoc);
}

void Autocorrelation(std::span<const double> x, std::span<const WindowRun> runs, int maxLag,
                     std::span<double> autoc) {
  const double* d = x.data();
  // These lags have compile-time lane counts. Any other goes through the plain loop below, where
  // maxLag may be at most kMaxLpcOrder, the last index of acc.
  switch (maxLag) {
    case 6:
      autocorrelationFor<6>(d, runs, autoc.data());
      return;
    case 8:
      autocorrelationFor<8>(d, runs, autoc.data());
      return;
    case 12:
      autocorrelationFor<12>(d, runs, autoc.data());
      return;
    default:
      break;
  }
  std::array<double, kMaxLpcOrder + 1> acc{};
  for (const WindowRun& run : runs) {
    for (int j = run.begin; j < run.end; ++j) {
      for (int l = 0; l <= maxLag && l <= j; ++l) acc[l] += d[j] * d[j - l];
    }
  }
  for (int l = 0; l <= maxLag; ++l) autoc[l] = acc[l];
}

int Levinson(std::span<const double> autoc, int maxOrder, LpcCoefs& coefs, LpcErrs& errs) {
  double err = autoc[0];
  std::array<double, kMaxLpcOrder + 1> a{};  // a[1..12]
  std::array<double, kMaxLpcOrder + 1> old{};
  for (int m = 1; m <= maxOrder; ++m) {
    double acc = autoc[m];
    for (int i = 1; i < m; ++i) acc -= a[i] * autoc[m - i];
    double r = acc / err;
    // Stops before anything is stored for order m, so rows from m - 1 on keep what the caller had
    // there. All-zero input gives 0 / 0 and returns 0.
    if (std::isnan(r) || std::fabs(r) >= 1.0) return m - 1;
    // The update pairs a[i] with a[m - i], so it must read the values from before this step.
    old = a;
    for (int i = 1; i < m; ++i) a[i] = old[i] - r * old[m - i];
    a[m] = r;
    err = err * (1.0 - r * r);
    for (int i = 1; i <= m; ++i) coefs[m - 1][i - 1] = a[i];
    errs[m - 1] = err;
    // The next step would divide by this error.
    if (err <= 0) return m;
  }
  return maxOrder;
}

OrderGuess BestOrder(const LpcErrs& errs, int maxOrder, int n, int bitsPerCoef) {
  OrderGuess best{1, 1};
  double bestResidual = std::numeric_limits<double>::infinity();
  double bestBlock = bestResidual;
  const double block = static_cast<double>(n);
  for (int m = 1; m <= maxOrder; ++m) {
    const double e = errs[m - 1];
    // n must be greater than maxOrder, or the mean error below divides by zero or a negative
    // count.
    const double left = static_cast<double>(n - m);
    double b = 0;
    double bBlock = 0;
    // An error of zero or less counts as no residual bits, which leaves the cost to the
    // coefficients alone.
    if (e > 0) {
      b = std::max(0.0, 0.5 * std::log2(0.5 * e / left));
      bBlock = std::max(0.0, 0.5 * std::log2(0.5 * e / block));
    }
    const double coefficients = static_cast<double>(m) * bitsPerCoef;
    if (const double cost = b * left + coefficients; cost < bestResidual) {
      bestResidual = cost;
      best.residual = m;
    }
    if (const double cost = bBlock * left + coefficients; cost < bestBlock) {
      bestBlock = cost;
      best.block = m;
    }
  }
  return best;
}

bool Quantize(std::span<const double> coefs, int precision, std::span<int32_t> qlp, int& shift) {
  double cmax = 0;
  for (double c : coefs) {
    if (std::isnan(c)) return false;
    cmax = std::max(cmax, std::fabs(c));
  }
  if (!(cmax > 0) || std::isinf(cmax)) return false;
  int x = 0;
  std::frexp(cmax, &x);
  // With cmax = f * 2^x and f in [0.5, 1), this shift brings the largest coefficient to just under
  // 2^(precision - 1). For 1.5 at 12 bits x is 1, the shift 10 and the result 1536. Tiny
  // coefficients stop at 15 and use fewer bits.
  int s = std::min(precision - x - 1, 15);
  if (s < 0) return false;
  const int32_t qmax = (1 << (precision - 1)) - 1;
  const int32_t qmin = -(1 << (precision - 1));
  const double scale = std::ldexp(1.0, s);
  double e = 0;
  for (size_t j = 0; j < coefs.size(); ++j) {
    // e carries the rounding error of the earlier coefficients into this one: 0.3 twice at shift 7
    // gives 38.4 -> 38, then 38.8 -> 39.
    e += coefs[j] * scale;
    double q = std::round(e);
    // Rounding can reach 2^(precision - 1), one past qmax; what the clamp cuts off also stays in
    // e.
    q = std::clamp(q, static_cast<double>(qmin), static_cast<double>(qmax));
    qlp[j] = static_cast<int32_t>(q);
    e -= q;
  }
  shift = s;
  return true;
}

}  // namespace vesk::dsp::flac
