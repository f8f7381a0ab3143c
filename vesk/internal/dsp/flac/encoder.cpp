/*
 * Turns one block of interleaved 16-bit samples into one bare FLAC frame, searching for a small
 * coding as hard as the level asks. Encode sizes the buffers through prepare, splits the channels
 * into sig_ and has encodeSignal find the cheapest subframe for each signal; encodeStereo picks
 * which pair to write. Candidates are built in the shared cand_ and exchanged into best_ by adopt
 * when they need fewer bits, so the search steps depend on their order. Integer loops exist with 4
 * and 8 lanes, chosen at run time, and give the same values in both.
 */
#include "vesk/internal/dsp/flac/encoder.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/format.hpp"
#include "vesk/internal/dsp/flac/flac.hpp"
#include "vesk/internal/dsp/flac/lanes.hpp"

namespace vesk::dsp::flac {
namespace {

// Indexed by level. Levels 0 to 2 have a predictor order limit of 0 and so need no windows: only
// the fixed predictors are tried. The second number limits the partition order, so 3 allows at
// most 2^3 = 8 partitions. Level 8 alone sets the exhaustive flag. The encoder keeps a pointer to
// its row, so the table must outlive it.
const std::array<LevelConfig, kMaxLevel + 1> levelConfigs = {{
    {StereoMode::Independent, 0, 3, {}, false},
    {StereoMode::Estimate, 0, 3, {}, false},
    {StereoMode::Trial, 0, 3, {}, false},
    {StereoMode::Independent, 6, 4, {{WindowKind::Tukey, 0}}, false},
    {StereoMode::Estimate, 8, 4, {{WindowKind::Tukey, 0}}, false},
    {StereoMode::Trial, 8, 5, {{WindowKind::Tukey, 0}}, false},
    {StereoMode::Trial, 8, 6, {{WindowKind::Tukey, 0}, {WindowKind::PartialTukey, 2}}, false},
    {StereoMode::Trial, 12, 6, {{WindowKind::Tukey, 0}, {WindowKind::PartialTukey, 2}}, false},
    {StereoMode::Trial,
     12,
     6,
     {{WindowKind::Tukey, 0}, {WindowKind::PartialTukey, 2}, {WindowKind::PunchoutTukey, 3}},
     true},
}};

// Stereo assignments in the order they are compared, with the signals each one codes.
struct StereoRow {
  int assignment;
  // Both index sig_ and best_: 0 left, 1 right, 2 mid, 3 side. The order matters, because the
  // decoder tells the two subframes apart only by their position.
  int first;
  int second;
};
// The totals are compared with a strict less-than, so on a tie the earlier row is kept and plain
// left/right goes first.
constexpr std::array<StereoRow, 4> stereoAssignments = {{
    {kAssignLeftRight, 0, 1},
    {kAssignLeftSide, 0, 3},
    {kAssignSideRight, 3, 1},
    {kAssignMidSide, 2, 3},
}};

// Left minus right runs from -65535 to 65535, which takes 17 bits; the mid signal is a halved sum
// and stays within 16.
constexpr int signalWidth(int index) { return index == 3 ? 17 : 16; }

using V4i = int32_t __attribute__((vector_size(16)));

// W samples from p (through a reference: a wide vector returned from a function built without
// AVX would change the calling convention).
template <int W>
[[gnu::always_inline]] inline void loadLanes(const int32_t* p, typename Lanes32<W>::I& v) {
  // A byte copy, because p is often just one sample past an aligned address.
  std::memcpy(&v, p, sizeof v);
}

inline V4i load4(const int32_t* p) {
  V4i v;
  loadLanes<4>(p, v);
  return v;
}

// The residual of fixed predictor `order`, W samples per step, in the same 32-bit arithmetic.
template <int W>
[[gnu::always_inline]] inline void fixedResidualOf(const int32_t* x, int n, int order, int32_t* r) {
  using V = typename Lanes32<W>::I;
  // The first `order` samples are warm-up and have no residual, so sample i lands in r[i - order].
  // For order 2 the samples 10, 12, 15 give 15 - 2 * 12 + 10 = 1.
  int i = order;
  for (; i + W <= n; i += W) {
    V v, x1 = {}, x2 = {}, x3 = {}, x4 = {};
    loadLanes<W>(x + i, v);
    // Only the taps the order uses are loaded. With i starting at `order`, a load at x + i - 4 for
    // a lower order would begin before the array.
    if (order >= 1) loadLanes<W>(x + i - 1, x1);
    if (order >= 2) loadLanes<W>(x + i - 2, x2);
    if (order >= 3) loadLanes<W>(x + i - 3, x3);
    if (order >= 4) loadLanes<W>(x + i - 4, x4);
    switch (order) {
      case 0:
        break;
      case 1:
        v -= x1;
        break;
      case 2:
        v = v - 2 * x1 + x2;
        break;
      case 3:
        v = v - 3 * x1 + 3 * x2 - x3;
        break;
      default:
        v = v - 4 * x1 + 6 * x2 - 4 * x3 + x4;
        break;
    }
    std::memcpy(r + i - order, &v, sizeof v);
  }
  if (i >= n) return;
  // Moves the arrays so that the plain loops, which start at j = order, carry on at sample i. With
  // n = 19, order 2 and 8 lanes the vector loop stops at i = 18; x and r move on by 16, n becomes
  // 3, and j = 2 is sample 18.
  x += i - order;
  r += i - order;
  n -= i - order;
  switch (order) {
    case 0:
      for (int j = 0; j < n; ++j) r[j] = x[j];
      break;
    case 1:
      for (int j = 1; j < n; ++j) r[j - 1] = x[j] - x[j - 1];
      break;
    case 2:
      for (int j = 2; j < n; ++j) r[j - 2] = x[j] - 2 * x[j - 1] + x[j - 2];
      break;
    case 3:
      for (int j = 3; j < n; ++j) r[j - 3] = x[j] - 3 * x[j - 1] + 3 * x[j - 2] - x[j - 3];
      break;
    default:
      for (int j = 4; j < n; ++j) {
        r[j - 4] = x[j] - 4 * x[j - 1] + 6 * x[j - 2] - 4 * x[j - 3] + x[j - 4];
      }
      break;
  }
}

void fixedResidualBaseline(const int32_t* x, int n, int order, int32_t* r) {
  fixedResidualOf<4>(x, n, order, r);
}

#if defined(__x86_64__)
// The attribute lets the compiler use AVX2 for the inlined loop, so this must be called only when
// WideLanes() is true; fixedResidual makes that test.
[[gnu::target("avx2")]] void fixedResidualAvx2(const int32_t* x, int n, int order, int32_t* r) {
  fixedResidualOf<8>(x, n, order, r);
}
#endif

void fixedResidual(const int32_t* x, int n, int order, int32_t* r) {
#if defined(__x86_64__)
  if (WideLanes()) return fixedResidualAvx2(x, n, order, r);
#endif
  fixedResidualBaseline(x, n, order, r);
}

// wd = x * win, as many samples per step as the vector D holds doubles (the products of the
// plain loop); I holds as many 32-bit samples.
template <typename I, typename D>
[[gnu::always_inline]] inline void windowIntoOf(const int32_t* x, const double* win, int n,
                                                double* wd) {
  constexpr int kStep = sizeof(D) / sizeof(double);
  int i = 0;
  for (; i + kStep <= n; i += kStep) {
    I xi;
    D wv;
    std::memcpy(&xi, x + i, sizeof xi);
    std::memcpy(&wv, win + i, sizeof wv);
    // A 32-bit integer converts to double exactly, so each product equals the one the plain loop
    // below would give.
    const D v = __builtin_convertvector(xi, D) * wv;
    std::memcpy(wd + i, &v, sizeof v);
  }
  for (; i < n; ++i) wd[i] = x[i] * win[i];
}

void windowIntoBaseline(const int32_t* x, const double* win, int n, double* wd) {
  using I2 = int32_t __attribute__((vector_size(8)));
  using D2 = double __attribute__((vector_size(16)));
  windowIntoOf<I2, D2>(x, win, n, wd);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void windowIntoAvx2(const int32_t* x, const double* win, int n,
                                            double* wd) {
  using D4 = double __attribute__((vector_size(32)));
  windowIntoOf<Lanes32<4>::I, D4>(x, win, n, wd);
}
#endif

void windowInto(const int32_t* x, const double* win, int n, double* wd) {
#if defined(__x86_64__)
  if (WideLanes()) return windowIntoAvx2(x, win, n, wd);
#endif
  windowIntoBaseline(x, win, n, wd);
}

// The range is symmetric: it leaves out -2^31, whose magnitude does not fit a signed 32-bit value.
constexpr int64_t kResidualLimit = (int64_t{1} << 31) - 1;

// The residual of a quantised predictor of order M; false when a value leaves 32 bits.
// With `narrow` every sum and residual is known to fit 32 bits, which gives the same values
// with W samples per step. Integer arithmetic: every lane width gives the same residual.
template <int M, bool narrow, int W>
[[gnu::always_inline]] inline bool lpcResidualOf(const int32_t* x, int n, const int32_t* q,
                                                 int shift, int32_t* r) {
  int i = M;
  if constexpr (narrow) {
    using V = typename Lanes32<W>::I;
    for (; i + W <= n; i += W) {
      V sum = {};
#pragma GCC unroll 12
      for (int j = 0; j < M; ++j) {
        V v;
        std::memcpy(&v, x + i - j - 1, sizeof v);
        sum += q[j] * v;
      }
      V cur;
      std::memcpy(&cur, x + i, sizeof cur);
      // The shift rounds towards minus infinity: a sum of -5 with shift 1 predicts -3, not -2. The
      // decoder must round the same way, or the block does not come back exactly.
      const V res = cur - (sum >> shift);
      std::memcpy(r + i - M, &res, sizeof res);
    }
    for (; i < n; ++i) {
      int32_t sum = 0;
      for (int j = 0; j < M; ++j) sum += q[j] * x[i - j - 1];
      r[i - M] = x[i] - (sum >> shift);
    }
    return true;
  }
  bool ok = true;
  for (; i < n; ++i) {
    int64_t sum = 0;
    for (int j = 0; j < M; ++j) sum += int64_t{q[j]} * x[i - j - 1];
    const int64_t v = int64_t{x[i]} - (sum >> shift);
    // The result is gathered without leaving the loop. When it turns out false, r holds cut-off
    // values, so callers have to test it before they use the residual.
    ok &= v >= -kResidualLimit && v <= kResidualLimit;
    r[i - M] = static_cast<int32_t>(v);
  }
  return ok;
}

// The residual kernels take the samples x and, for the 16-bit multiply-add forms, their pairs:
// pairs[k] holds x[k] in its low and x[k + 1] in its high 16 bits.
using LpcResidualFn = bool (*)(const int32_t* x, const int32_t* pairs, int n, const int32_t* q,
                               int shift, int32_t* r);

template <int M, bool narrow>
bool lpcResidualBaseline(const int32_t* x, const int32_t*, int n, const int32_t* q, int shift,
                         int32_t* r) {
  return lpcResidualOf<M, narrow, 4>(x, n, q, shift, r);
}

#if defined(__x86_64__)
// Eight lanes and the 32-bit lane multiply (baseline x86-64 has none and builds it from two
// 64-bit ones).
template <int M, bool narrow>
[[gnu::target("avx2")]] bool lpcResidualAvx2(const int32_t* x, const int32_t*, int n,
                                             const int32_t* q, int shift, int32_t* r) {
  return lpcResidualOf<M, narrow, 8>(x, n, q, shift, r);
}

// The narrow residual of samples that fit 16 bits, two taps per 16-bit multiply-add: the pair
// word at k = i - 2 - j times the coefficient word (q[j + 1] low, q[j] high) is
// q[j] x[i - 1 - j] + q[j + 1] x[i - 2 - j]. An odd order's first tap takes the pair at i - 1
// with a zero coefficient for x[i]. Half the multiplies of a lane per tap, the same sums
// (coefficients have at most 13 bits, LpcPrecision).
template <int M>
struct TapPairs {
  // An order of 5 needs three words: tap 0 alone, then taps 1 and 2, then 3 and 4, read at offsets
  // -1, -3 and -5. An order of 4 needs two, at -2 and -4.
  static constexpr int kCount = (M + 1) / 2;
  static constexpr int firstTap(int p) { return 2 * p - (M & 1); }  // -1: the odd first tap
  static constexpr int offset(int p) { return -2 - firstTap(p); }
  static int32_t word(const int32_t* q, int p) {
    const int j = firstTap(p);
    // The shift is done unsigned because q may be negative, and the low half is masked so that its
    // sign bits do not run into the other coefficient.
    const uint32_t high = j >= 0 ? static_cast<uint32_t>(q[j]) << 16 : 0;
    return static_cast<int32_t>(high | (static_cast<uint32_t>(q[j + 1]) & 0xFFFF));
  }
};

// Finishes the samples that do not fill a whole vector. It reads x directly and starts at the i
// where the vector loop stopped, so r has no gap.
template <int M>
void lpcResidualScalarTail(const int32_t* x, int i, int n, const int32_t* q, int shift,
                           int32_t* r) {
  for (; i < n; ++i) {
    int32_t sum = 0;
    for (int j = 0; j < M; ++j) sum += q[j] * x[i - j - 1];
    r[i - M] = x[i] - (sum >> shift);
  }
}

template <int M>
bool lpcResidualPairsSse2(const int32_t* x, const int32_t* pairs, int n, const int32_t* q,
                          int shift, int32_t* r) {
  using T = TapPairs<M>;
  __m128i coef[T::kCount];
  for (int p = 0; p < T::kCount; ++p) coef[p] = _mm_set1_epi32(T::word(q, p));
  const __m128i count = _mm_cvtsi32_si128(shift);
  int i = M;
  for (; i + 4 <= n; i += 4) {
    __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 6
    for (int p = 0; p < T::kCount; ++p) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + i + T::offset(p)));
      // The multiply-add works on 16-bit halves and adds neighbouring products, so each 32-bit
      // lane gains two taps of its own sample i to i + 3.
      sum = _mm_add_epi32(sum, _mm_madd_epi16(coef[p], v));
    }
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i - M),
                     _mm_sub_epi32(cur, _mm_sra_epi32(sum, count)));
  }
  lpcResidualScalarTail<M>(x, i, n, q, shift, r);
  return true;
}

template <int M>
[[gnu::target("avx2")]] bool lpcResidualPairsAvx2(const int32_t* x, const int32_t* pairs, int n,
                                                  const int32_t* q, int shift, int32_t* r) {
  using T = TapPairs<M>;
  __m256i coef[T::kCount];
  for (int p = 0; p < T::kCount; ++p) coef[p] = _mm256_set1_epi32(T::word(q, p));
  const __m128i count = _mm_cvtsi32_si128(shift);
  int i = M;
  for (; i + 8 <= n; i += 8) {
    __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 6
    for (int p = 0; p < T::kCount; ++p) {
      const __m256i v =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + i + T::offset(p)));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(coef[p], v));
    }
    const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i - M),
                        _mm256_sub_epi32(cur, _mm256_sra_epi32(sum, count)));
  }
  lpcResidualScalarTail<M>(x, i, n, q, shift, r);
  return true;
}
#endif

using LpcResidualTable = std::array<LpcResidualFn, kMaxLpcOrder>;

template <bool narrow, bool avx2, size_t... I>
constexpr LpcResidualTable lpcTable(std::index_sequence<I...>) {
#if defined(__x86_64__)
  if constexpr (avx2) return {&lpcResidualAvx2<static_cast<int>(I) + 1, narrow>...};
#endif
  return {&lpcResidualBaseline<static_cast<int>(I) + 1, narrow>...};
}

template <bool avx2, size_t... I>
constexpr LpcResidualTable lpcTablePairs(std::index_sequence<I...>) {
#if defined(__x86_64__)
  if constexpr (avx2) return {&lpcResidualPairsAvx2<static_cast<int>(I) + 1>...};
  return {&lpcResidualPairsSse2<static_cast<int>(I) + 1>...};
#else
  // Without the 16-bit multiply-add the plain narrow kernels stand in; they ignore the pairs
  // argument.
  return lpcTable<true, avx2>(std::index_sequence<I...>{});
#endif
}

// The residual kernels for this processor, by order - 1: narrow (32-bit sums), narrow with
// samples of 16 bits (two taps per multiply), and wide.
struct LpcKernels {
  LpcResidualTable narrow;
  LpcResidualTable narrow16;
  LpcResidualTable wide;
};

template <bool avx2>
constexpr LpcKernels lpcKernelsOf() {
  constexpr auto orders = std::make_index_sequence<kMaxLpcOrder>{};
  return {lpcTable<true, avx2>(orders), lpcTablePairs<avx2>(orders), lpcTable<false, avx2>(orders)};
}

// Both sets are compiled in, and lpcResidual picks one at run time; on x86-64 this one needs a
// processor for which WideLanes() is true.
constexpr LpcKernels lpcKernels8 = lpcKernelsOf<true>();
constexpr LpcKernels lpcKernels4 = lpcKernelsOf<false>();

}  // namespace

// Tries the forms from cheapest to widest: a table code with no extra bits, whole kHz in 8 bits,
// Hz in 16 bits, then tens of Hz in 16 bits. So 12000 becomes code 12 with the value 12, 11025
// becomes code 13, and 70010 becomes code 14 with 7001. A rate such as 65537 fits none of them and
// fails.
common::Result<RateField> EncodeRate(int rate) {
  if (rate <= 0 || rate > kMaxSampleRate) {
    return common::Fail(common::Errorf("sample rate %d out of range 1..%d", rate, kMaxSampleRate));
  }
  // Code 0 is skipped: it would leave the rate to STREAMINFO, which a bare frame does not carry.
  for (int code = 1; code <= 11; ++code) {
    if (kRateCodes[code] == rate) return RateField{code, 0, 0};
  }
  if (rate % 1000 == 0 && rate / 1000 < 256) {
    return RateField{12, static_cast<uint32_t>(rate / 1000), 8};
  }
  if (rate < 65536) return RateField{13, static_cast<uint32_t>(rate), 16};
  if (rate % 10 == 0 && rate / 10 <= 65535) {
    return RateField{14, static_cast<uint32_t>(rate / 10), 16};
  }
  return common::Fail(common::Errorf("sample rate %d cannot be written to a frame header", rate));
}

// The level is checked by at(), which throws outside the table; a negative level turns into a huge
// index and is caught too.
const LevelConfig& LevelConfigOf(int level) { return levelConfigs.at(static_cast<size_t>(level)); }

namespace {

// The five sums of BestFixedOrder, W samples per step; the 32-bit lane sums are moved to 64
// bits every 1024 steps, before they could overflow (differences of 17-bit samples stay below
// 2^21).
template <int W>
[[gnu::always_inline]] inline FixedChoice bestFixedOrderOf(const int32_t* x, int n) {
  using I = typename Lanes32<W>::I;
  using U = typename Lanes32<W>::U;
  std::array<uint64_t, 5> sums{};
  // All five sums start at sample 4, the first one that has the history for order 4, so the orders
  // are compared over the same samples.
  int i = 4;
  while (i + W <= n) {
    U a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {};
    // 1024 steps of values below 2^21 stay below 2^31, which an unsigned lane holds.
    for (int step = 0; step < 1024 && i + W <= n; ++step, i += W) {
      I x0, x1, x2, x3, x4;
      std::memcpy(&x0, x + i, sizeof x0);
      std::memcpy(&x1, x + i - 1, sizeof x1);
      std::memcpy(&x2, x + i - 2, sizeof x2);
      std::memcpy(&x3, x + i - 3, sizeof x3);
      std::memcpy(&x4, x + i - 4, sizeof x4);
      // Each order is the difference of the order below it and that same difference one sample
      // back. For x0 to x4 = 9, 5, 3, 2, 2 this gives d1 = 4, d2 = 4 - 2 = 2, d3 = 2 - 1 = 1 and
      // d4 = 1 - 0 = 1.
      const I d1 = x0 - x1;
      const I d2 = d1 - (x1 - x2);
      const I d3 = d2 - ((x1 - x2) - (x2 - x3));
      const I d4 = d3 - (((x1 - x2) - (x2 - x3)) - ((x2 - x3) - (x3 - x4)));
      // |v| as (v ^ sign) - sign, bit cast to unsigned lanes
      a0 += __builtin_bit_cast(U, (x0 ^ (x0 >> 31)) - (x0 >> 31));
      a1 += __builtin_bit_cast(U, (d1 ^ (d1 >> 31)) - (d1 >> 31));
      a2 += __builtin_bit_cast(U, (d2 ^ (d2 >> 31)) - (d2 >> 31));
      a3 += __builtin_bit_cast(U, (d3 ^ (d3 >> 31)) - (d3 >> 31));
      a4 += __builtin_bit_cast(U, (d4 ^ (d4 >> 31)) - (d4 >> 31));
    }
    for (int l = 0; l < W; ++l) {
      sums[0] += a0[l];
      sums[1] += a1[l];
      sums[2] += a2[l];
      sums[3] += a3[l];
      sums[4] += a4[l];
    }
  }
  for (; i < n; ++i) {
    const int32_t d1 = x[i] - x[i - 1];
    const int32_t d2 = d1 - (x[i - 1] - x[i - 2]);
    const int32_t d3 = d2 - ((x[i - 1] - x[i - 2]) - (x[i - 2] - x[i - 3]));
    const int32_t d4 = d3 - (((x[i - 1] - x[i - 2]) - (x[i - 2] - x[i - 3])) -
                             ((x[i - 2] - x[i - 3]) - (x[i - 3] - x[i - 4])));
    sums[0] += static_cast<uint32_t>(std::abs(x[i]));
    sums[1] += static_cast<uint32_t>(std::abs(d1));
    sums[2] += static_cast<uint32_t>(std::abs(d2));
    sums[3] += static_cast<uint32_t>(std::abs(d3));
    sums[4] += static_cast<uint32_t>(std::abs(d4));
  }
  FixedChoice best{0, sums[0]};
  for (int o = 1; o <= 4; ++o) {
    // On equal sums the lower order stays, which needs fewer warm-up samples.
    if (sums[o] < best.sum) best = {o, sums[o]};
  }
  return best;
}

FixedChoice bestFixedOrderBaseline(const int32_t* x, int n) { return bestFixedOrderOf<4>(x, n); }

#if defined(__x86_64__)
[[gnu::target("avx2")]] FixedChoice bestFixedOrderAvx2(const int32_t* x, int n) {
  return bestFixedOrderOf<8>(x, n);
}
#endif

}  // namespace

FixedChoice BestFixedOrder(std::span<const int32_t> data) {
  const int n = static_cast<int>(data.size());
#if defined(__x86_64__)
  if (WideLanes()) return bestFixedOrderAvx2(data.data(), n);
#endif
  return bestFixedOrderBaseline(data.data(), n);
}

// An approximate cost used only to compare signals. Twice the absolute sum bounds the sum of the
// folded residuals; four warm-up samples are charged whatever order wins, because the sums begin
// at sample 4. The result is capped at the cost of storing the samples raw. The data must hold
// more than 4 samples.
uint64_t FixedEstimate(std::span<const int32_t> data, int width) {
  const uint64_t n = data.size();
  FixedChoice f = BestFixedOrder(data);
  uint64_t est = RiceEstimate(2 * f.sum, n - 4).bits + 4 * static_cast<uint64_t>(width);
  return std::min(n * static_cast<uint64_t>(width), est);
}

common::Result<Encoder> Encoder::New(int sampleRate, int channels, int level) {
  auto rate = EncodeRate(sampleRate);
  if (!rate) return common::Fail(rate.error());
  if (channels != 1 && channels != 2) {
    return common::Fail(common::Errorf("unsupported channel count %d", channels));
  }
  Encoder e;
  e.sampleRate_ = sampleRate;
  e.channels_ = channels;
  e.rate_ = *rate;
  // SetLevel is what points cfg_ at a table row, and the search reads its limits through that
  // pointer, so an encoder is handed out only once this has succeeded.
  if (auto st = e.SetLevel(level); !st) return common::Fail(st.error());
  return e;
}

common::Status Encoder::SetLevel(int level) {
  // Checked before anything is stored, so a refused level leaves the encoder as it was.
  if (level < 0 || level > kMaxLevel) {
    return common::Fail(
        common::Errorf("compression level %d out of range 0..%d", level, kMaxLevel));
  }
  level_ = level;
  cfg_ = &levelConfigs[static_cast<size_t>(level)];
  // The window list belongs to the level. Clearing the block size makes the next prepare rebuild
  // the windows even if the next block has the same length.
  winBlock_ = 0;
  return common::Ok();
}

// Must run before sig_ is filled for a block. Buffers grow but do not shrink, so after a long
// block they are larger than n, and later steps pass n instead of relying on size().
void Encoder::prepare(int n) {
  const size_t need = static_cast<size_t>(n);
  for (int i = 0; i < 4; ++i) {
    if (sig_[i].size() < need) sig_[i].resize(need);
    if (shifted_[i].size() < need) shifted_[i].resize(need);
    if (best_[i].res.size() < need) best_[i].res.resize(need);
  }
  if (cand_.res.size() < need) cand_.res.resize(need);
  if (cfg_->maxLPC > 0) {
    if (wdata_.size() < need) wdata_.resize(need);
    if (pairs_.size() < need) pairs_.resize(need);
    // Windows are shaped for one block length, so unlike the other buffers they cannot be reused
    // for a shorter block.
    if (n != winBlock_) {
      windows_ = BuildWindows(n, cfg_->windows);
      windowRuns_.clear();
      for (const std::vector<double>& w : windows_) windowRuns_.push_back(NonZeroRuns(w));
      winBlock_ = n;
    }
    // This sets capacity, not a limit: the exhaustive search may rank two precisions for one
    // order.
    const size_t candidates = windows_.size() * static_cast<size_t>(cfg_->maxLPC);
    ranked_.reserve(candidates);
    rankedSums_.reserve(candidates << cfg_->maxRice);
    freeKept_.reserve(kMaxKept);
  }
}

// Exchanges the residual and the partition plan instead of copying them. Afterwards cand_ holds
// the old buffers of `best`, still large enough but with stale contents, while its plain fields
// keep their values; the search relies on this when it goes on using cand_.prec, data and bps.
void Encoder::adopt(Subframe& best) {
  std::swap(best.res, cand_.res);
  std::swap(best.rp, cand_.rp);
  best.kind = cand_.kind;
  best.order = cand_.order;
  best.wasted = cand_.wasted;
  best.bps = cand_.bps;
  best.bits = cand_.bits;
  best.constVal = cand_.constVal;
  best.data = cand_.data;
  best.prec = cand_.prec;
  best.shift = cand_.shift;
  best.qlp = cand_.qlp;
}

// Leaves the cheapest subframe for sig_[index] in best_[index]. It tries constant first, then
// takes verbatim as the cost to beat, then one fixed predictor, then the linear predictors if the
// level has them. A candidate replaces the current best only when it is strictly smaller.
void Encoder::encodeSignal(int index, int width, int n) {
  const int32_t* x = sig_[index].data();
  Subframe& best = best_[index];
  const int32_t first = x[0];
  // One pass collects two facts: diff stays 0 only if every sample equals the first, and the
  // trailing zeros of `all` are the low bits that are zero in the whole block.
  uint32_t diff = 0;
  uint32_t all = 0;
  {
    V4i vdiff = {}, vall = {};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      const V4i v = load4(x + i);
      vdiff |= v ^ first;
      vall |= v;
    }
    for (int l = 0; l < 4; ++l) {
      diff |= static_cast<uint32_t>(vdiff[l]);
      all |= static_cast<uint32_t>(vall[l]);
    }
    for (; i < n; ++i) {
      diff |= static_cast<uint32_t>(x[i] ^ first);
      all |= static_cast<uint32_t>(x[i]);
    }
  }
  // A silent block ends here as well, so below this point at least one sample is nonzero and `all`
  // cannot be 0.
  if (diff == 0) {
    best.kind = SubframeKind::Constant;
    best.order = 0;
    best.wasted = 0;
    best.bps = width;
    best.constVal = first;
    best.data = x;
    best.bits = static_cast<uint64_t>(width) + 8;
    return;
  }

  // For samples 4, 12 and 8 the union is 12, so k is 2 and the values coded are 1, 3 and 2.
  const int k = (all & 1) ? 0 : std::countr_zero(all);
  const int32_t* data = x;
  if (k > 0) {
    int32_t* s = shifted_[index].data();
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      const V4i v = load4(x + i) >> k;
      std::memcpy(s + i, &v, sizeof v);
    }
    for (; i < n; ++i) s[i] = x[i] >> k;
    data = s;
  }
  // From here on the reduced width counts. A side signal with one wasted bit has w = 16 and so
  // qualifies for the 16-bit kernels.
  const int w = width - k;
  best.kind = SubframeKind::Verbatim;
  best.order = 0;
  best.wasted = k;
  best.bps = w;
  best.data = data;
  // 8 bits of subframe header, k bits for the unary wasted count (k - 1 zeros and a one), then the
  // raw samples.
  best.bits = 8 + static_cast<uint64_t>(k) + static_cast<uint64_t>(n) * static_cast<uint64_t>(w);

  const int order = BestFixedOrder({data, static_cast<size_t>(n)}).order;
  cand_.kind = SubframeKind::Fixed;
  cand_.order = order;
  cand_.wasted = k;
  cand_.bps = w;
  cand_.data = data;
  fixedResidual(data, n, order, cand_.res.data());
  PlanResidual({cand_.res.data(), static_cast<size_t>(n - order)}, order, n, cfg_->maxRice,
               cand_.rp);
  // The order * w term pays for the warm-up samples, which are stored raw.
  cand_.bits = 8 + static_cast<uint64_t>(k) + static_cast<uint64_t>(order * w) + cand_.rp.bits;
  if (cand_.bits < best.bits) adopt(best);

  if (cfg_->maxLPC > 0) searchLPC(best, 8 + k, n);
}

// Adds linear predictors to the contest. `best` must already hold a verbatim or fixed result,
// because samples, width and wasted bits are taken from it. The exhaustive level ranks candidates
// by estimate and plans the closest ones at the end; the other levels plan one or two guessed
// orders per window at once. `base` is the cost of the subframe header with its wasted bits.
void Encoder::searchLPC(Subframe& best, int base, int n) {
  const int32_t* x = best.data;
  const int w = best.bps;
  const int precision = LpcPrecision(n);
  // An order of n or more would leave no sample to predict.
  const int maxOrder = std::min(n - 1, cfg_->maxLPC);
  cand_.data = best.data;
  cand_.wasted = best.wasted;
  cand_.bps = best.bps;
  cand_.kind = SubframeKind::Lpc;
  cand_.prec = precision;
  ranked_.clear();
  rankedSums_.clear();
  lowestRanked_ = UINT64_MAX;
  freeKept_.clear();
  // Buffers kept for an earlier signal are free again, so the allocations are reused from one
  // search to the next.
  for (size_t i = 0; i < kept_.size(); ++i) freeKept_.push_back(static_cast<int>(i));
  // Each sample must fit half of a 32-bit word; a 17-bit side signal does not, and lpcResidual
  // then uses kernels that leave the pairs alone.
  if (w <= 16) {
    int32_t* pairs = pairs_.data();
    int k = 0;
    // The second load reads up to x[k + 4], so k + 5 samples must exist.
    for (; k + 5 <= n; k += 4) {
      using V4u = Lanes32<4>::U;
      const V4u v = (__builtin_bit_cast(V4u, load4(x + k)) & 0xFFFF) |
                    (__builtin_bit_cast(V4u, load4(x + k + 1)) << 16);
      std::memcpy(pairs + k, &v, sizeof v);
    }
    for (; k + 1 < n; ++k) {
      pairs[k] = static_cast<int32_t>((static_cast<uint32_t>(x[k]) & 0xFFFF) |
                                      (static_cast<uint32_t>(x[k + 1]) << 16));
    }
    // The last sample has no successor, so its high half is zero.
    pairs[n - 1] = x[n - 1] & 0xFFFF;
  }
  double* wd = wdata_.data();
  for (size_t wi = 0; wi < windows_.size(); ++wi) {
    const double* win = windows_[wi].data();
    windowInto(x, win, n, wd);
    Autocorrelation({wd, static_cast<size_t>(n)}, windowRuns_[wi], maxOrder, autoc_);
    // A windowed signal without energy gives the recursion nothing to divide by.
    if (autoc_[0] == 0) continue;
    // Raising lag 0 very slightly acts as a tiny noise floor, which keeps the recursion stable
    // when a signal is almost perfectly predictable.
    autoc_[0] *= 1.000000001;
    const int e = Levinson(autoc_, maxOrder, lpcCoefs_, lpcErrs_);
    if (e == 0) continue;
    if (cfg_->exhaustive) {
      for (int m = 1; m <= e; ++m) {
        if (quantizeLPC(m, precision) && lpcResidual(n)) rankLPC(base, n);
        // Coefficients narrow enough that the predictor's sums fit 32 bits (sample bits,
        // coefficient bits and the order's bits within 32) cost fewer header bits and round
        // differently: at the widest blocks the side signal's high orders are searched with
        // them too.
        const int narrow = 32 - w - (std::bit_width(static_cast<unsigned>(m)) - 1);
        // With w = 17 and m = 8, narrow is 32 - 17 - 3 = 12, so this second attempt runs only if
        // the normal precision is 13 or more.
        if (narrow < precision && quantizeLPC(m, narrow) && lpcResidual(n)) rankLPC(base, n);
      }
    } else {
      // Where the two guesses differ the estimate cannot tell them apart: both are planned.
      const OrderGuess guess = BestOrder(lpcErrs_, e, n, w + precision);
      if (quantizeLPC(guess.residual, precision) && lpcResidual(n)) planLPC(best, base, n);
      // The first plan may have exchanged the buffers of cand_, so coefficients and residual are
      // computed afresh here; lpcCoefs_ is untouched by that.
      if (guess.block != guess.residual && quantizeLPC(guess.block, precision) && lpcResidual(n)) {
        planLPC(best, base, n);
      }
      if (best.kind == SubframeKind::Fixed)
        planBelowFixed(best, base, n, std::min(best.order, e), guess);
    }
  }
  // Only the predictors whose estimate is near the lowest one are planned exactly: the estimate
  // is within a fraction of a percent of the exact count, and the exact pass over every
  // candidate cost as much as their residuals. They are planned in search order, so that of
  // equal exact counts the first is kept, as when every candidate was planned; each with the
  // partition sums of its estimate and, where one was kept, its residual.
  for (const ranked& r : ranked_) {
    // Restores what rankLPC recorded. Samples, width, wasted bits and kind in cand_ are the same
    // for the whole search and are still in place.
    cand_.order = r.order;
    cand_.prec = r.prec;
    cand_.shift = r.shift;
    cand_.qlp = r.qlp;
    if (r.kept >= 0) {
      std::swap(cand_.res, kept_[static_cast<size_t>(r.kept)]);
    } else {
      lpcResidual(n);  // it fitted 32 bits when it was ranked
    }
    PlanPartitions({cand_.res.data(), static_cast<size_t>(n - r.order)}, r.order, n, r.partOrder,
                   {&rankedSums_[r.sumsAt], size_t{1} << r.partOrder}, cand_.rp);
    cand_.bits = lpcHeaderBits(base) + cand_.rp.bits;
    if (cand_.bits < best.bits) adopt(best);
    // The slot takes back a buffer of the block's size, whichever the exchanges left here.
    if (r.kept >= 0) std::swap(cand_.res, kept_[static_cast<size_t>(r.kept)]);
  }
}

// Sets the order, precision, coefficients and shift that lpcResidual and lpcHeaderBits read, so it
// has to come first for each candidate. On false the candidate is unusable and callers skip it.
bool Encoder::quantizeLPC(int order, int precision) {
  cand_.order = order;
  cand_.prec = precision;
  int shift = 0;
  if (!Quantize({lpcCoefs_[order - 1].data(), static_cast<size_t>(order)}, precision,
                {cand_.qlp.data(), static_cast<size_t>(order)}, shift)) {
    return false;
  }
  cand_.shift = shift;
  return true;
}

// Fills cand_.res from the quantised predictor and returns false when a residual does not fit, in
// which case the buffer must not be planned.
bool Encoder::lpcResidual(int n) {
  const int order = cand_.order;
  // |x| <= 2^(w-1), so every sum and residual fits 32 bits when (sum |q| + 1) * 2^(w-1) does.
  int64_t qsum = 0;
  for (int j = 0; j < order; ++j) qsum += std::abs(int64_t{cand_.qlp[j]});
  // With 16-bit samples the test is (qsum + 1) << 15 < 2^31, so the coefficient magnitudes may add
  // up to 65534. Beyond that the 64-bit kernel is used, which checks its range.
  const bool narrow = ((qsum + 1) << (cand_.bps - 1)) < (int64_t{1} << 31);
  const LpcKernels& k = WideLanes() ? lpcKernels8 : lpcKernels4;
  // Samples of up to 16 bits fit int16 (their pairs are made in searchLPC).
  const LpcResidualFn fn = !narrow           ? k.wide[order - 1]
                           : cand_.bps <= 16 ? k.narrow16[order - 1]
                                             : k.narrow[order - 1];
  return fn(cand_.data, pairs_.data(), n, cand_.qlp.data(), cand_.shift, cand_.res.data());
}

uint64_t Encoder::lpcHeaderBits(int base) const {
  // Warm-up samples, coefficients, and 9 bits for the precision (4) and the shift (5). Order 8
  // with 16-bit samples, 12-bit coefficients and a base of 8 costs 8 + 128 + 96 + 9 = 241 bits.
  return static_cast<uint64_t>(base) + static_cast<uint64_t>(cand_.order * cand_.bps) +
         static_cast<uint64_t>(cand_.order * cand_.prec) + 9;
}

// Records the current candidate if its estimated size is close to the lowest seen so far. It
// expects quantizeLPC and a successful lpcResidual just before it, and may take the residual
// buffer out of cand_.
void Encoder::rankLPC(int base, int n) {
  const size_t left = static_cast<size_t>(n - cand_.order);
  EstimateResidual({cand_.res.data(), left}, cand_.order, n, cfg_->maxRice, estimate_);
  const uint64_t estimate = lpcHeaderBits(base) + estimate_.bits;
  auto nearLowest = [this](uint64_t e) {
    // The unsigned subtraction cannot wrap: lowestRanked_ is lowered before this is asked, so e is
    // at least as large.
    return e - lowestRanked_ <= lowestRanked_ / kEstimateMargin;
  };
  if (estimate < lowestRanked_) {
    lowestRanked_ = estimate;
    // A new minimum can push earlier entries out of range. Their residual slots are released, but
    // their sums stay in rankedSums_, so the offsets held by the remaining entries stay valid.
    std::erase_if(ranked_, [&](const ranked& r) {
      if (nearLowest(r.estimate)) return false;
      if (r.kept >= 0) freeKept_.push_back(r.kept);
      return true;
    });
  }
  if (!nearLowest(estimate)) return;
  // With no slot left the entry is kept without its residual, and searchLPC computes that again;
  // this costs time but does not change the result.
  int slot = -1;
  if (!freeKept_.empty()) {
    slot = freeKept_.back();
    freeKept_.pop_back();
  } else if (kept_.size() < kMaxKept) {
    slot = static_cast<int>(kept_.size());
    kept_.emplace_back();
  }
  if (slot >= 0) {
    std::vector<int32_t>& keep = kept_[static_cast<size_t>(slot)];
    // Sized before the exchange, because this buffer becomes cand_.res and takes the next
    // candidate's residual.
    if (keep.size() < static_cast<size_t>(n)) keep.resize(static_cast<size_t>(n));
    std::swap(keep, cand_.res);
  }
  const size_t parts = size_t{1} << estimate_.order;
  // The sums are recorded by offset, not by pointer, since later inserts may move the storage of
  // rankedSums_.
  ranked_.push_back({cand_.order, cand_.prec, cand_.shift, cand_.qlp, estimate, estimate_.order,
                     rankedSums_.size(), slot});
  rankedSums_.insert(rankedSums_.end(), estimate_.sums.begin(), estimate_.sums.begin() + parts);
}

void Encoder::planLPC(Subframe& best, int base, int n) {
  PlanResidual({cand_.res.data(), static_cast<size_t>(n - cand_.order)}, cand_.order, n,
               cfg_->maxRice, cand_.rp);
  cand_.bits = lpcHeaderBits(base) + cand_.rp.bits;
  if (cand_.bits < best.bits) adopt(best);
}

// Called while a fixed predictor still leads: tries linear predictors of the same order and one
// below, leaving out those already planned. With top = 3 these are orders 2 and 3; with top = 0
// the loop does not run.
void Encoder::planBelowFixed(Subframe& best, int base, int n, int top, OrderGuess tried) {
  // Both values are read before the loop, because adopt replaces the plan and the bit count in
  // `best`.
  const int partOrder = best.rp.order;
  const uint64_t nearFixed = best.bits + best.bits / kEstimateMargin;
  for (int m = std::max(1, top - 1); m <= top; ++m) {
    if (m == tried.residual || m == tried.block) continue;
    if (!quantizeLPC(m, cand_.prec) || !lpcResidual(n)) continue;
    const std::span<const int32_t> res{cand_.res.data(), static_cast<size_t>(n - m)};
    // Only the partition order of the fixed plan is estimated, and candidates too far above its
    // size are dropped before the exact plan.
    EstimateResidualAt(res, m, n, partOrder, estimate_);
    if (lpcHeaderBits(base) + estimate_.bits > nearFixed) continue;
    PlanPartitions(res, m, n, partOrder, {estimate_.sums.data(), size_t{1} << partOrder}, cand_.rp);
    cand_.bits = lpcHeaderBits(base) + cand_.rp.bits;
    if (cand_.bits < best.bits) adopt(best);
  }
}

// Expects left and right in sig_[0] and sig_[1], and returns the assignment with the two signals
// to write. Only the best_ entries it encoded for this block are current; in the estimate mode the
// other two may still describe an earlier one.
void Encoder::encodeStereo(int n, int& assignment, int& first, int& second) {
  if (cfg_->stereo == StereoMode::Independent) {
    encodeSignal(0, 16, n);
    encodeSignal(1, 16, n);
    assignment = kAssignLeftRight;
    first = 0;
    second = 1;
    return;
  }
  const int32_t* l = sig_[0].data();
  const int32_t* r = sig_[1].data();
  int32_t* mid = sig_[2].data();
  int32_t* side = sig_[3].data();
  for (int i = 0; i < n; ++i) {
    // The halving drops the low bit of the sum, but the side has the same low bit, so nothing is
    // lost. For l = 3 and r = -4, mid is -1 and side is 7; the decoder rebuilds the sum as -2 + 1
    // = -1 and gets (-1 + 7) / 2 = 3 and (-1 - 7) / 2 = -4.
    mid[i] = (l[i] + r[i]) >> 1;
    side[i] = l[i] - r[i];
  }
  const StereoRow* chosen = &stereoAssignments[0];
  if (cfg_->stereo == StereoMode::Estimate) {
    std::array<uint64_t, 4> est;
    for (int i = 0; i < 4; ++i) {
      // Four cheap estimates decide the pair, so only two signals go through the full search.
      est[i] = FixedEstimate({sig_[i].data(), static_cast<size_t>(n)}, signalWidth(i));
    }
    uint64_t bestSum = UINT64_MAX;
    for (const StereoRow& row : stereoAssignments) {
      uint64_t s = est[row.first] + est[row.second];
      if (s < bestSum) {
        bestSum = s;
        chosen = &row;
      }
    }
    encodeSignal(chosen->first, signalWidth(chosen->first), n);
    encodeSignal(chosen->second, signalWidth(chosen->second), n);
  } else {
    // Here all four signals are fully encoded and their exact sizes compared; the two losers are
    // simply not written.
    for (int i = 0; i < 4; ++i) encodeSignal(i, signalWidth(i), n);
    uint64_t bestSum = UINT64_MAX;
    for (const StereoRow& row : stereoAssignments) {
      uint64_t s = best_[row.first].bits + best_[row.second].bits;
      if (s < bestSum) {
        bestSum = s;
        chosen = &row;
      }
    }
  }
  assignment = chosen->assignment;
  first = chosen->first;
  second = chosen->second;
}

// Writes the header into an empty writer, since the CRC-8 is taken over everything in it. A mono
// block of 192 samples at 48 kHz gives 0xFF 0xF8 0x1A 0x08 0x00 before the checksum.
void Encoder::writeHeader(int n, int assignment) {
  const BlockCode bc = BlockCodeFor(n);
  w_.Write(0xFFF8, 16);
  w_.Write(static_cast<uint32_t>(bc.code), 4);
  w_.Write(static_cast<uint32_t>(rate_.code), 4);
  w_.Write(static_cast<uint32_t>(assignment), 4);
  w_.Write(kSampleSizeCode16, 3);
  w_.Write(0, 1);
  w_.Write(0, 8);  // coded frame number 0
  // The field stores n - 1, so a block of 200 samples is written as 199.
  if (bc.bits > 0) w_.Write(static_cast<uint32_t>(n - 1), bc.bits);
  if (rate_.bits > 0) w_.Write(rate_.extra, rate_.bits);
  w_.AlignAndFlush();
  w_.Write(Crc8(w_.Bytes()), 8);
}

// Writes fields in the order the decoder reads them: type, wasted bits, warm-up, predictor,
// residual. The sample data is already shifted right by the wasted bits, and s.bps is the reduced
// width.
void Encoder::writeSubframe(const Subframe& s, int n) {
  uint32_t type = 0;
  switch (s.kind) {
    case SubframeKind::Constant:
      type = 0;
      break;
    case SubframeKind::Verbatim:
      type = 1;
      break;
    case SubframeKind::Fixed:
      type = 8 + static_cast<uint32_t>(s.order);
      break;
    case SubframeKind::Lpc:
      // Orders 1 to 12 become types 32 to 43.
      type = 32 + static_cast<uint32_t>(s.order) - 1;
      break;
  }
  w_.Write((type << 1) | (s.wasted > 0 ? 1u : 0u), 8);
  if (s.wasted > 0) {
    // The count is unary: 3 wasted bits are written as 001.
    w_.WriteZeros(static_cast<uint64_t>(s.wasted - 1));
    w_.Write(1, 1);
  }
  const int bps = s.bps;
  if (s.kind == SubframeKind::Constant) {
    w_.WriteSigned(s.constVal, bps);
    return;
  }
  if (s.kind == SubframeKind::Verbatim) {
    for (int i = 0; i < n; ++i) w_.WriteSigned(s.data[i], bps);
    return;
  }
  for (int i = 0; i < s.order; ++i) w_.WriteSigned(s.data[i], bps);
  if (s.kind == SubframeKind::Lpc) {
    w_.Write(static_cast<uint32_t>(s.prec - 1), 4);
    w_.WriteSigned(s.shift, 5);
    for (int j = 0; j < s.order; ++j) w_.WriteSigned(s.qlp[j], s.prec);
  }
  w_.Write(0, 2);  // 4-bit Rice parameters
  w_.Write(static_cast<uint32_t>(s.rp.order), 4);
  const int32_t* r = s.res.data();
  const int len = n >> s.rp.order;
  const size_t parts = s.rp.parts.size();
  for (size_t p = 0; p < parts; ++p) {
    // The warm-up samples belong to the first partition, so it has that many residuals fewer. With
    // n = 192, partition order 3 and predictor order 2 the first holds 22 and each of the others
    // 24.
    const int count = p == 0 ? len - s.order : len;
    const PartInfo& pi = s.rp.parts[p];
    if (pi.escape >= 0) {
      w_.Write(kEscapeParam, 4);
      w_.Write(static_cast<uint32_t>(pi.escape), 5);
      for (int i = 0; i < count; ++i) w_.WriteSigned(r[i], pi.escape);
    } else {
      const int k = pi.param;
      w_.Write(static_cast<uint32_t>(k), 4);
      w_.WriteRiceFolded({r, static_cast<size_t>(count)}, k);
    }
    r += count;
  }
}

// Each call yields one complete frame and fails on a block outside the size limits or an odd
// sample count for stereo. The search works in member buffers, so one encoder cannot run two calls
// at the same time.
common::Result<std::vector<uint8_t>> Encoder::Encode(std::span<const int16_t> pcm) {
  const size_t count = pcm.size();
  const size_t ch = static_cast<size_t>(channels_);
  if (count % ch != 0) {
    return common::Fail(
        common::Errorf("%d samples is not a multiple of %d channels", count, channels_));
  }
  const size_t frames = count / ch;
  if (frames < static_cast<size_t>(kMinBlockSize) || frames > static_cast<size_t>(kMaxBlockSize)) {
    return common::Fail(
        common::Errorf("block size %d out of range %d..%d", frames, kMinBlockSize, kMaxBlockSize));
  }
  const int n = static_cast<int>(frames);
  // After the range check, so the cast above and the buffer sizes are bounded, and before the
  // copies below, which write through the pointers into sig_.
  prepare(n);

  int assignment = kAssignMono;
  int first = 0;
  // A negative index means there is no second subframe, as for mono.
  int second = -1;
  if (channels_ == 1) {
    int32_t* s = sig_[0].data();
    for (int i = 0; i < n; ++i) s[i] = pcm[static_cast<size_t>(i)];
    encodeSignal(0, 16, n);
  } else {
    int32_t* l = sig_[0].data();
    int32_t* r = sig_[1].data();
    for (int i = 0; i < n; ++i) {
      l[i] = pcm[2 * static_cast<size_t>(i)];
      r[i] = pcm[2 * static_cast<size_t>(i) + 1];
    }
    encodeStereo(n, assignment, first, second);
  }

  w_.Reset();
  writeHeader(n, assignment);
  writeSubframe(best_[first], n);
  if (second >= 0) writeSubframe(best_[second], n);
  // The CRC-16 covers whole bytes, so the last subframe is padded first.
  w_.AlignAndFlush();
  const uint16_t crc = Crc16(w_.Bytes());
  w_.Write(crc, 16);
  w_.AlignAndFlush();
  const auto bytes = w_.Bytes();
  // The caller gets its own copy, because the writer is reset and filled again by the next call.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace vesk::dsp::flac
