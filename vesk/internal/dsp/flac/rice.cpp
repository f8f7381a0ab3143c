#include "vesk/internal/dsp/flac/rice.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace vesk::dsp::flac {
namespace {

// Bits of the two's-complement form of v: bit length of v (or of -v - 1) plus the sign.
int signedWidth(int32_t v) {
  uint32_t m = v >= 0 ? static_cast<uint32_t>(v) : ~static_cast<uint32_t>(v);
  return std::bit_width(m) + 1;
}

}  // namespace

RiceChoice RiceEstimate(uint64_t sum, uint64_t count) {
  if (count == 0) return {0, 0};
  uint64_t m = sum / count;
  int b = m == 0 ? 0 : std::bit_width(m) - 1;
  RiceChoice best{0, UINT64_MAX};
  for (int k = b - 1; k <= b + 1; ++k) {
    if (k < 0 || k > kMaxRiceParam) continue;
    uint64_t bits = count * static_cast<uint64_t>(k + 1) + (sum >> k) - count / 2;
    if (bits < best.bits) best = {k, bits};
  }
  return best;
}

PartitionChoice BestPartition(std::span<const int32_t> samples) {
  const size_t len = samples.size();
  uint64_t sum = 0;
  int32_t lo = 0, hi = 0;
  if (len > 0) lo = hi = samples[0];
  for (int32_t v : samples) {
    sum += Fold(v);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  int c = RiceEstimate(sum, len).param;
  int k0 = std::max(c - 1, 0);
  int k1 = std::min(c + 1, kMaxRiceParam);
  // One pass with an accumulator per trial parameter (at most three).
  std::array<uint64_t, 3> acc{};
  const int nk = k1 - k0 + 1;
  for (int32_t v : samples) {
    uint32_t u = Fold(v);
    acc[0] += u >> k0;
    acc[1] += u >> (k0 + 1);
    acc[2] += u >> (k0 + 2);  // k0 <= 13
  }
  PartitionChoice best{0, -1, UINT64_MAX};
  for (int i = 0; i < nk; ++i) {
    int k = k0 + i;
    uint64_t bits = len * static_cast<uint64_t>(k + 1) + acc[i];
    if (bits < best.bits) best = {k, -1, bits};
  }
  int e = (lo == 0 && hi == 0) ? 0 : std::max(signedWidth(lo), signedWidth(hi));
  uint64_t escBits = len * static_cast<uint64_t>(e) + 5;
  if (escBits < best.bits) return {0, e, escBits};
  return best;
}

void PlanResidual(std::span<const int32_t> residual, int predOrder, int n, int maxOrder,
                  ResidualPlan& plan) {
  int pmax = std::min({std::countr_zero(static_cast<uint32_t>(n)), maxOrder, kMaxPartitionOrder});
  while (pmax > 0 && (n >> pmax) <= predOrder) --pmax;

  std::array<uint64_t, 1 << kMaxPartitionOrder> sums;
  const int parts = 1 << pmax;
  const int plen = n >> pmax;
  const int32_t* r = residual.data();
  for (int p = 0, idx = 0; p < parts; ++p) {
    int count = p == 0 ? plen - predOrder : plen;
    uint64_t s = 0;
    for (int i = 0; i < count; ++i) s += Fold(r[idx + i]);
    idx += count;
    sums[p] = s;
  }

  int bestOrder = pmax;
  uint64_t bestCost = UINT64_MAX;
  for (int p = pmax; p >= 0; --p) {
    const int np = 1 << p;
    const int len = n >> p;
    uint64_t cost = 0;
    for (int i = 0; i < np; ++i) {
      int count = i == 0 ? len - predOrder : len;
      cost += RiceEstimate(sums[i], static_cast<uint64_t>(count)).bits + 4;
    }
    if (cost < bestCost) {
      bestCost = cost;
      bestOrder = p;
    }
    if (p > 0) {
      for (int i = 0; i < np / 2; ++i) sums[i] = sums[2 * i] + sums[2 * i + 1];
    }
  }

  plan.order = bestOrder;
  plan.parts.clear();
  plan.bits = 6;
  const int np = 1 << bestOrder;
  const int len = n >> bestOrder;
  for (int p = 0, idx = 0; p < np; ++p) {
    int count = p == 0 ? len - predOrder : len;
    PartitionChoice c = BestPartition(residual.subspan(static_cast<size_t>(idx),
                                                       static_cast<size_t>(count)));
    idx += count;
    plan.parts.push_back({c.param, c.escape});
    plan.bits += c.bits + 4;
  }
}

}  // namespace vesk::dsp::flac
