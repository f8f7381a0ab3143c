#include "vesk/internal/dsp/flac/rice.hpp"

#include <gtest/gtest.h>

#include "vesk/internal/dsp/flac/test_signals.hpp"

namespace vesk::dsp::flac {
namespace {

// The estimate by its definition: b = floor(log2(sum / count)), the costs of b - 1, b and b + 1
// within 0..14, the lowest kept, the lower parameter on a tie.
RiceChoice plainEstimate(uint64_t sum, uint64_t count) {
  if (count == 0) return {0, 0};
  const uint64_t mean = sum / count;
  const int b = mean == 0 ? 0 : std::bit_width(mean) - 1;
  RiceChoice best{0, UINT64_MAX};
  for (int k = b - 1; k <= b + 1; ++k) {
    if (k < 0 || k > kMaxRiceParam) continue;
    const uint64_t bits = count * static_cast<uint64_t>(k + 1) + (sum >> k) - count / 2;
    if (bits < best.bits) best = {k, bits};
  }
  return best;
}

TEST(FlacRice, EstimateEqualsTheThreeParameterSearch) {
  testsig::Lcg rng(7);
  for (uint64_t count : {1u, 2u, 3u, 15u, 64u, 75u, 150u, 2387u, 65535u}) {
    for (int shift = 0; shift <= 40; ++shift) {
      for (int trial = 0; trial < 40; ++trial) {
        // Sums around count * 2^shift, and the edges of each parameter's range.
        const uint64_t sum = trial < 4 ? (count << shift) + static_cast<uint64_t>(trial) - 2
                                       : ((count << shift) >> 1) +
                                             (uint64_t{rng.Next()} * count % (count << shift | 1));
        SCOPED_TRACE(testing::Message() << "count " << count << " sum " << sum);
        const RiceChoice want = plainEstimate(sum, count);
        const RiceChoice got = RiceEstimate(sum, count);
        EXPECT_EQ(got.param, want.param);
        EXPECT_EQ(got.bits, want.bits);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::dsp::flac
