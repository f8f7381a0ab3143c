#include "vesk/internal/dsp/flac/rice.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace vesk::dsp::flac {

namespace {

using V4i = int32_t __attribute__((vector_size(16)));
using V4u = uint32_t __attribute__((vector_size(16)));

inline V4u folded4(const int32_t* p) {
  V4i x;
  std::memcpy(&x, p, sizeof x);
  return ((V4u)(x) << 1) ^ (V4u)(x >> 31);  // NOLINT: the folded values; bit casts of vectors
}

uint64_t foldedSum(const int32_t* r, int count) {
  // The low and high 16 bits of each folded value summed apart in 32-bit lanes: a lane takes
  // at most 2^14 values of a partition (count < 2^16), so neither sum can overflow.
  V4u lo = {}, hi = {};
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const V4u u = folded4(r + i);
    lo += u & 0xFFFF;
    hi += u >> 16;
  }
  uint64_t s = 0;
  for (int l = 0; l < 4; ++l) s += uint64_t{lo[l]} + (uint64_t{hi[l]} << 16);
  for (; i < count; ++i) s += Fold(r[i]);
  return s;
}

}  // namespace

PartitionChoice BestPartition(std::span<const int32_t> samples) {
  uint64_t sum = 0;
  for (int32_t v : samples) sum += Fold(v);
  return BestPartition(samples, sum);
}

PartitionChoice BestPartition(std::span<const int32_t> samples, uint64_t foldedSum) {
  const size_t len = samples.size();
  const int c = RiceEstimate(foldedSum, len).param;
  const int k0 = std::max(c - 1, 0);
  const int k1 = std::min(c + 1, kMaxRiceParam);
  // One pass with an accumulator per trial parameter (at most three; k0 <= 13). The OR of the
  // folded values has the bit width of the widest sample's two's complement form.
  uint64_t a0 = 0, a1 = 0, a2 = 0;
  uint32_t any = 0;
  const int32_t* s = samples.data();
  size_t i = 0;
  if (foldedSum >> 32 == 0) {
    // Four lanes at a time. A lane's sum of shifted values is at most the folded sum, here
    // below 2^32, so 32-bit lane sums cannot overflow; larger sums (residuals near 32 bits)
    // take the plain loop below.
    V4u v0 = {}, v1 = {}, v2 = {}, vor = {};
    for (; i + 4 <= len; i += 4) {
      const V4u u = folded4(s + i);
      v0 += u >> k0;
      v1 += u >> (k0 + 1);
      v2 += u >> (k0 + 2);
      vor |= u;
    }
    for (int l = 0; l < 4; ++l) {
      a0 += v0[l];
      a1 += v1[l];
      a2 += v2[l];
      any |= vor[l];
    }
  }
  for (; i < len; ++i) {
    const uint32_t u = Fold(s[i]);
    a0 += u >> k0;
    a1 += u >> (k0 + 1);
    a2 += u >> (k0 + 2);
    any |= u;
  }
  const uint64_t acc[3] = {a0, a1, a2};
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

void PlanResidual(std::span<const int32_t> residual, int predOrder, int n, int maxOrder,
                  ResidualPlan& plan) {
  int pmax = std::min({std::countr_zero(static_cast<uint32_t>(n)), maxOrder, kMaxPartitionOrder});
  while (pmax > 0 && (n >> pmax) <= predOrder) --pmax;

  // The partition sums of order p start at index 2^p.
  std::array<uint64_t, 2 << kMaxPartitionOrder> sums;
  const int parts = 1 << pmax;
  const int plen = n >> pmax;
  const int32_t* r = residual.data();
  for (int p = 0, idx = 0; p < parts; ++p) {
    int count = p == 0 ? plen - predOrder : plen;
    const uint64_t s = foldedSum(r + idx, count);
    idx += count;
    sums[static_cast<size_t>(parts + p)] = s;
  }

  int bestOrder = pmax;
  uint64_t bestCost = UINT64_MAX;
  for (int p = pmax; p >= 0; --p) {
    const int np = 1 << p;
    const int len = n >> p;
    uint64_t cost = 0;
    const uint64_t* ps = &sums[static_cast<size_t>(np)];
    for (int i = 0; i < np; ++i) {
      int count = i == 0 ? len - predOrder : len;
      cost += RiceEstimate(ps[i], static_cast<uint64_t>(count)).bits + 4;
    }
    if (cost < bestCost) {
      bestCost = cost;
      bestOrder = p;
    }
    if (p > 0) {
      uint64_t* next = &sums[static_cast<size_t>(np / 2)];
      for (int i = 0; i < np / 2; ++i) next[i] = ps[2 * i] + ps[2 * i + 1];
    }
  }

  plan.order = bestOrder;
  plan.parts.clear();
  plan.bits = 6;
  const int np = 1 << bestOrder;
  const int len = n >> bestOrder;
  const uint64_t* ps = &sums[static_cast<size_t>(np)];
  for (int p = 0, idx = 0; p < np; ++p) {
    int count = p == 0 ? len - predOrder : len;
    PartitionChoice c = BestPartition(
        residual.subspan(static_cast<size_t>(idx), static_cast<size_t>(count)), ps[p]);
    idx += count;
    plan.parts.push_back({c.param, c.escape});
    plan.bits += c.bits + 4;
  }
}

}  // namespace vesk::dsp::flac
