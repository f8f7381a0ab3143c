#pragma once
// Rice coding of prediction residuals: the cost estimates that choose a parameter, the choice
// of the partition order and, per partition, between a Rice parameter and an escape to raw
// samples. Pure functions over the caller's arrays. Thread-safe.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::dsp::flac {

inline constexpr int kMaxRiceParam = 14;  // highest parameter the encoder writes (15 = escape)
inline constexpr int kEscapeParam = 15;
inline constexpr int kMaxPartitionOrder = 8;  // highest order PlanResidual considers

// The folded residual: 2v for v >= 0, -2v - 1 for v < 0.
inline uint32_t Fold(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}

struct PartInfo {
  int param = 0;
  int escape = -1;  // -1: Rice coded; otherwise the raw width of every sample
};

struct ResidualPlan {
  int order = 0;  // partition order
  std::vector<PartInfo> parts;
  uint64_t bits = 0;  // the whole residual section, method and order fields included
};

struct RiceChoice {
  int param;
  uint64_t bits;
};

// Estimated bits of `count` values whose folded sum is `sum`, and the parameter they suggest.
// Inline: the partition-order search calls it for every partition of every order.
inline RiceChoice RiceEstimate(uint64_t sum, uint64_t count) {
  if (count == 0) return {0, 0};
  // b = floor(log2(sum / count)), 0 when the quotient is 0: the largest b with
  // count * 2^b <= sum, found without a division (sums stay far below 2^63).
  int b = 0;
  if (sum >= count) {
    b = std::bit_width(sum) - std::bit_width(count);
    if ((count << b) > sum) --b;
  }
  // The cost of k is count * (k + 1) + (sum >> k) - count / 2, and of b - 1, b, b + 1 within
  // 0..kMaxRiceParam the lowest wins, the lower k of equal costs. The cost rises from k to k + 1
  // by count - ceil((sum >> k) / 2), which sum < count * 2^(b + 1) keeps at 0 or above for
  // k = b: b + 1 never wins, and only b - 1 and b are compared.
  const uint64_t base = count - count / 2;
  if (b == 0) return {0, sum + base};
  if (b > kMaxRiceParam + 1) return {0, UINT64_MAX};
  const int lo = b - 1;
  const uint64_t atLo = count * static_cast<uint64_t>(lo) + (sum >> lo) + base;
  if (b > kMaxRiceParam) return {lo, atLo};
  const uint64_t atB = count * static_cast<uint64_t>(b) + (sum >> b) + base;
  return atB < atLo ? RiceChoice{b, atB} : RiceChoice{lo, atLo};
}

struct PartitionChoice {
  int param;
  int escape;
  uint64_t bits;  // without the 4-bit parameter field
};

// The exact cost of one partition, Rice or escaped, whichever is smaller.
PartitionChoice BestPartition(std::span<const int32_t> samples);
// The same with the sum of the folded samples already known.
PartitionChoice BestPartition(std::span<const int32_t> samples, uint64_t foldedSum);

// Chooses the partition order (at most maxOrder) and each partition's coding for the residual
// of a predictor of `predOrder` over a block of n samples (residual.size() == n - predOrder).
void PlanResidual(std::span<const int32_t> residual, int predOrder, int n, int maxOrder,
                  ResidualPlan& plan);

// The partition order PlanResidual chooses for a residual, its estimated bits and the folded
// sums of its partitions: the estimate that ranks many predictors before the few best are
// planned exactly (PlanPartitions), without the exact pass over each partition.
struct ResidualEstimate {
  int order = 0;
  uint64_t bits = 0;                                     // method and order fields included
  std::array<uint64_t, 1 << kMaxPartitionOrder> sums{};  // the first 2^order are used
};
void EstimateResidual(std::span<const int32_t> residual, int predOrder, int n, int maxOrder,
                      ResidualEstimate& est);

// The same estimate at a given partition order, one PlanResidual could choose for the residual
// (n a multiple of 2^order, predOrder below n >> order).
void EstimateResidualAt(std::span<const int32_t> residual, int predOrder, int n, int order,
                        ResidualEstimate& est);

// The plan of partition order `order` whose partitions have the folded sums `sums`: each
// partition's coding chosen exactly. PlanResidual is EstimateResidual, then this.
void PlanPartitions(std::span<const int32_t> residual, int predOrder, int n, int order,
                    std::span<const uint64_t> sums, ResidualPlan& plan);

}  // namespace vesk::dsp::flac
