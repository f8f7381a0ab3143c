#include "vesk/internal/dsp/flac/rice.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "vesk/internal/dsp/flac/lanes.hpp"

namespace vesk::dsp::flac {

namespace {

// The folded values of W samples (through a reference: a wide vector returned from a function
// built without AVX would change the calling convention).
template <int W>
[[gnu::always_inline]] inline void foldedLanes(const int32_t* p, typename Lanes32<W>::U& u) {
  using L = Lanes32<W>;
  typename L::I x;
  std::memcpy(&x, p, sizeof x);
  u = (__builtin_bit_cast(typename L::U, x) << 1) ^ __builtin_bit_cast(typename L::U, x >> 31);
}

// The sums of the lanes of lo and of hi, each of which the caller knows is below 2^32, by
// halves: a partition's two sums take a handful of vector adds instead of a scalar add per lane.
template <int W>
[[gnu::always_inline]] inline void laneSums(typename Lanes32<W>::U lo, typename Lanes32<W>::U hi,
                                            uint32_t& loSum, uint32_t& hiSum) {
  using U4 = Lanes32<4>::U;
  U4 a, b;
  if constexpr (W == 8) {
    a = __builtin_shufflevector(lo, lo, 0, 1, 2, 3) + __builtin_shufflevector(lo, lo, 4, 5, 6, 7);
    b = __builtin_shufflevector(hi, hi, 0, 1, 2, 3) + __builtin_shufflevector(hi, hi, 4, 5, 6, 7);
  } else {
    a = lo;
    b = hi;
  }
  const U4 c =
      __builtin_shufflevector(a, b, 0, 1, 4, 5) + __builtin_shufflevector(a, b, 2, 3, 6, 7);
  loSum = c[0] + c[1];
  hiSum = c[2] + c[3];
}

// The sums of the folded values of each partition of the residual: partition 0 holds
// plen - predOrder values, each other plen. The low and high 16 bits of each folded value are
// summed apart in 32-bit lanes: a partition holds fewer than 2^16 values, so neither sum, nor
// their sum over the lanes, can overflow. A partition's last values that do not fill a vector
// are taken from a vector ending at the partition's end, the lanes already counted masked off.
template <int W>
[[gnu::always_inline]] inline void foldedSumsOf(const int32_t* r, int predOrder, int plen,
                                                int parts, uint64_t* sums) {
  using U = typename Lanes32<W>::U;
  U lane;
  for (int l = 0; l < W; ++l) lane[l] = static_cast<uint32_t>(l);
  for (int p = 0; p < parts; ++p) {
    const int count = p == 0 ? plen - predOrder : plen;
    U lo = {}, hi = {};
    int i = 0;
    for (; i + W <= count; i += W) {
      U u;
      foldedLanes<W>(r + i, u);
      lo += u & 0xFFFF;
      hi += u >> 16;
    }
    uint64_t tail = 0;
    const int left = count - i;
    if (left > 0 && count >= W) {
      U u;
      foldedLanes<W>(r + count - W, u);
      // A vector comparison gives all ones where true.
      u &= __builtin_bit_cast(U, lane >= static_cast<uint32_t>(W - left));
      lo += u & 0xFFFF;
      hi += u >> 16;
    } else {
      for (; i < count; ++i) tail += Fold(r[i]);
    }
    uint32_t loSum, hiSum;
    laneSums<W>(lo, hi, loSum, hiSum);
    sums[p] = loSum + (uint64_t{hiSum} << 16) + tail;
    r += count;
  }
}

// The sums of u >> k0, u >> (k0 + 1), u >> (k0 + 2) over the folded samples, and their OR, of
// the first i samples taken W at a time; i is left at the first sample not taken. A lane's sum
// of shifted values is at most the folded sum, which the caller knows is below 2^32, so 32-bit
// lane sums cannot overflow.
template <int W>
[[gnu::always_inline]] inline void shiftedSumsOf(const int32_t* s, size_t len, int k0,
                                                 uint64_t (&acc)[3], uint32_t& any, size_t& i) {
  using U = typename Lanes32<W>::U;
  U v0 = {}, v1 = {}, v2 = {}, vor = {};
  for (; i + W <= len; i += W) {
    U u;
    foldedLanes<W>(s + i, u);
    v0 += u >> k0;
    v1 += u >> (k0 + 1);
    v2 += u >> (k0 + 2);
    vor |= u;
  }
  for (int l = 0; l < W; ++l) {
    acc[0] += v0[l];
    acc[1] += v1[l];
    acc[2] += v2[l];
    any |= vor[l];
  }
}

void foldedSumsBaseline(const int32_t* r, int predOrder, int plen, int parts, uint64_t* sums) {
  foldedSumsOf<4>(r, predOrder, plen, parts, sums);
}
void shiftedSumsBaseline(const int32_t* s, size_t len, int k0, uint64_t (&acc)[3], uint32_t& any,
                         size_t& i) {
  shiftedSumsOf<4>(s, len, k0, acc, any, i);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void foldedSumsAvx2(const int32_t* r, int predOrder, int plen, int parts,
                                            uint64_t* sums) {
  foldedSumsOf<8>(r, predOrder, plen, parts, sums);
}
[[gnu::target("avx2")]] void shiftedSumsAvx2(const int32_t* s, size_t len, int k0,
                                             uint64_t (&acc)[3], uint32_t& any, size_t& i) {
  shiftedSumsOf<8>(s, len, k0, acc, any, i);
}
#endif

void foldedSums(const int32_t* r, int predOrder, int plen, int parts, uint64_t* sums) {
#if defined(__x86_64__)
  if (WideLanes()) return foldedSumsAvx2(r, predOrder, plen, parts, sums);
#endif
  foldedSumsBaseline(r, predOrder, plen, parts, sums);
}

void shiftedSums(bool wide, const int32_t* s, size_t len, int k0, uint64_t (&acc)[3], uint32_t& any,
                 size_t& i) {
#if defined(__x86_64__)
  if (wide) return shiftedSumsAvx2(s, len, k0, acc, any, i);
#endif
  shiftedSumsBaseline(s, len, k0, acc, any, i);
}

// Chooses the partition order by the estimated costs, from the folded sums of the finest
// partitions up; the sums of each order p are left at sums[2^p .. 2^(p+1)).
using PartitionSums = std::array<uint64_t, 2 << kMaxPartitionOrder>;

struct OrderChoice {
  int order;
  uint64_t bits;  // the estimate, method and order fields included
};

// The estimated bits of the 2^order partitions of partition length len with folded sums ps,
// their parameter fields included. Partition 0 apart: the others share one count, whose terms
// the loop then computes once.
[[gnu::always_inline]] inline uint64_t estimatedBits(const uint64_t* ps, int np, int len,
                                                     int predOrder) {
  uint64_t bits = RiceEstimate(ps[0], static_cast<uint64_t>(len - predOrder)).bits +
                  4 * static_cast<uint64_t>(np);
  for (int i = 1; i < np; ++i) bits += RiceEstimate(ps[i], static_cast<uint64_t>(len)).bits;
  return bits;
}

OrderChoice chooseOrder(std::span<const int32_t> residual, int predOrder, int n, int maxOrder,
                        PartitionSums& sums) {
  int pmax = std::min({std::countr_zero(static_cast<uint32_t>(n)), maxOrder, kMaxPartitionOrder});
  while (pmax > 0 && (n >> pmax) <= predOrder) --pmax;

  // The partition sums of order p start at index 2^p.
  const int parts = 1 << pmax;
  const int plen = n >> pmax;
  foldedSums(residual.data(), predOrder, plen, parts, &sums[static_cast<size_t>(parts)]);

  int bestOrder = pmax;
  uint64_t bestCost = UINT64_MAX;
  for (int p = pmax; p >= 0; --p) {
    const int np = 1 << p;
    const uint64_t* ps = &sums[static_cast<size_t>(np)];
    const uint64_t cost = estimatedBits(ps, np, n >> p, predOrder);
    if (cost < bestCost) {
      bestCost = cost;
      bestOrder = p;
    }
    if (p > 0) {
      uint64_t* next = &sums[static_cast<size_t>(np / 2)];
      for (int i = 0; i < np / 2; ++i) next[i] = ps[2 * i] + ps[2 * i + 1];
    }
  }
  return {bestOrder, bestCost + 6};
}

// BestPartition with the lane width chosen by the caller, once per residual.
PartitionChoice bestPartition(std::span<const int32_t> samples, uint64_t foldedSum, bool wide) {
  const size_t len = samples.size();
  const int c = RiceEstimate(foldedSum, len).param;
  const int k0 = std::max(c - 1, 0);
  const int k1 = std::min(c + 1, kMaxRiceParam);
  // One pass with an accumulator per trial parameter (at most three; k0 <= 13). The OR of the
  // folded values has the bit width of the widest sample's two's complement form.
  uint64_t acc[3] = {0, 0, 0};
  uint32_t any = 0;
  const int32_t* s = samples.data();
  size_t i = 0;
  // Larger sums (residuals near 32 bits) take the plain loop below.
  if (foldedSum >> 32 == 0) shiftedSums(wide, s, len, k0, acc, any, i);
  for (; i < len; ++i) {
    const uint32_t u = Fold(s[i]);
    acc[0] += u >> k0;
    acc[1] += u >> (k0 + 1);
    acc[2] += u >> (k0 + 2);
    any |= u;
  }
  PartitionChoice best{0, -1, UINT64_MAX};
  for (int k = k0; k <= k1; ++k) {
    uint64_t bits = len * static_cast<uint64_t>(k + 1) + acc[k - k0];
    if (bits < best.bits) best = {k, -1, bits};
  }
  const int e = std::bit_width(any);
  const uint64_t escBits = len * static_cast<uint64_t>(e) + 5;
  if (escBits < best.bits) return {0, e, escBits};
  return best;
}

}  // namespace

PartitionChoice BestPartition(std::span<const int32_t> samples) {
  uint64_t sum = 0;
  for (int32_t v : samples) sum += Fold(v);
  return BestPartition(samples, sum);
}

PartitionChoice BestPartition(std::span<const int32_t> samples, uint64_t foldedSum) {
  return bestPartition(samples, foldedSum, WideLanes());
}

void EstimateResidual(std::span<const int32_t> residual, int predOrder, int n, int maxOrder,
                      ResidualEstimate& est) {
  PartitionSums sums;
  const OrderChoice c = chooseOrder(residual, predOrder, n, maxOrder, sums);
  est.order = c.order;
  est.bits = c.bits;
  const size_t np = size_t{1} << c.order;
  std::copy_n(&sums[np], np, est.sums.begin());
}

void EstimateResidualAt(std::span<const int32_t> residual, int predOrder, int n, int order,
                        ResidualEstimate& est) {
  const int np = 1 << order;
  const int len = n >> order;
  foldedSums(residual.data(), predOrder, len, np, est.sums.data());
  est.order = order;
  est.bits = estimatedBits(est.sums.data(), np, len, predOrder) + 6;
}

void PlanPartitions(std::span<const int32_t> residual, int predOrder, int n, int order,
                    std::span<const uint64_t> sums, ResidualPlan& plan) {
  plan.order = order;
  plan.parts.clear();
  plan.bits = 6;
  const int np = 1 << order;
  const int len = n >> order;
  const bool wide = WideLanes();
  for (int p = 0, idx = 0; p < np; ++p) {
    int count = p == 0 ? len - predOrder : len;
    PartitionChoice c =
        bestPartition(residual.subspan(static_cast<size_t>(idx), static_cast<size_t>(count)),
                      sums[static_cast<size_t>(p)], wide);
    idx += count;
    plan.parts.push_back({c.param, c.escape});
    plan.bits += c.bits + 4;
  }
}

void PlanResidual(std::span<const int32_t> residual, int predOrder, int n, int maxOrder,
                  ResidualPlan& plan) {
  PartitionSums sums;
  const int order = chooseOrder(residual, predOrder, n, maxOrder, sums).order;
  const size_t np = size_t{1} << order;
  PlanPartitions(residual, predOrder, n, order, {&sums[np], np}, plan);
}

}  // namespace vesk::dsp::flac
