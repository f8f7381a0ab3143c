/*
 * Checks the resampler against stored reference outputs, its own results under different block
 * splits, and known properties such as unit gain at zero frequency. One table of rate pairs drives
 * most tests, covering raising, lowering and fractional rates. The remaining tests cover the
 * equal-rate copy, the empty-block error and the rates that stop the program.
 */
#include "vesk/internal/dsp/alghorithms/polyphase.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vesk/internal/dsp/golden.hpp"

namespace vesk::dsp::alghorithms {
namespace {

using C = std::complex<double>;

// l and m are the expected reduced factors; tag completes the name of the stored reference output.
struct RateCase {
  double src, dst;
  uint64_t l, m;
  const char* tag;
};
const RateCase kRates[] = {
    {8000, 48000, 6, 1, "8000_48000"},       {48000, 8000, 1, 6, "48000_8000"},
    {44100, 48000, 160, 147, "44100_48000"}, {48000, 44100, 147, 160, "48000_44100"},
    {24000, 48000, 2, 1, "24000_48000"},     {39062.5, 48000, 768, 625, "39062.5_48000"},
};

TEST(Polyphase, DesignFactorsAndTaps) {
  for (const auto& c : kRates) {
    SCOPED_TRACE(c.tag);
    Polyphase p(c.src, c.dst);
    EXPECT_EQ(p.Interpolation(), c.l);
    EXPECT_EQ(p.Decimation(), c.m);
    EXPECT_EQ(p.Coeff().size(), 30 * c.l);
  }
  const auto& want = golden::TestDirData().Real("polyphase_coeff_8000_48000");
  Polyphase p(8000, 48000);
  ASSERT_EQ(p.Coeff().size(), 180u);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(p.Coeff()[i], want[i], 1e-15) << i;
  EXPECT_EQ(Polyphase(44100, 48000).Coeff().size(), 4800u);
}

TEST(Polyphase, MatchesScipyUpfirdnWholeAndSplit) {
  auto in = golden::TestDirData().Complex("input");
  // Output counts are compared exactly, so this length has to agree with the stored references.
  in.resize(300);
  for (const auto& c : kRates) {
    SCOPED_TRACE(c.tag);
    const auto want = golden::TestDirData().Complex(std::string("polyphase_") + c.tag);
    Polyphase whole(c.src, c.dst);
    const auto got = whole.Process(in);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs((*got)[i] - want[i]));
    EXPECT_LT(worst, 1e-12);

    // Random blocks of 1 to 40 samples include ones shorter than the 30-tap history, so the filter
    // has to reach back over several calls.
    Polyphase split(c.src, c.dst);
    std::mt19937 rng(11);
    std::vector<C> joined;
    for (size_t pos = 0; pos < in.size();) {
      const size_t n =
          std::min<size_t>(std::uniform_int_distribution<int>(1, 40)(rng), in.size() - pos);
      auto part = split.Process(std::span<const C>(in).subspan(pos, n));
      ASSERT_TRUE(part.has_value());
      // MaxOutput is asked after the call, when the phase may have moved; the limit holds for any
      // starting phase.
      ASSERT_LE(part->size(), split.MaxOutput(n));
      joined.insert(joined.end(), part->begin(), part->end());
      pos += n;
    }
    ASSERT_EQ(joined.size(), got->size());
    // Equality is exact because the split run does the same sums on the same history.
    for (size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i], (*got)[i]) << i;

    // Clear gives the just-designed behaviour.
    split.Clear();
    EXPECT_EQ(split.Process(in).value(), *got);
  }
}

TEST(Polyphase, EqualRatesCopyAndEmptyIsAnError) {
  Polyphase p(48000, 48000);
  EXPECT_EQ(p.Interpolation(), 1u);
  EXPECT_EQ(p.Decimation(), 1u);
  const std::vector<C> x = {{1, -1}, {0.5, 2}, {3, 0}};
  EXPECT_EQ(p.Process(x).value(), x);
  const auto empty = p.Process(std::span<const C>{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(common::Is(empty.error(), ErrZeroInput));
  Polyphase q(8000, 48000);
  // Unequal rates take the filtering path, and the empty block is refused there too.
  EXPECT_TRUE(common::Is(q.Process(std::span<const C>{}).error(), ErrZeroInput));
}

TEST(Polyphase, PassbandGainIsOne) {
  for (const auto& c : kRates) {
    SCOPED_TRACE(c.tag);
    Polyphase p(c.src, c.dst);
    const std::vector<C> ones(2000, {1, 0});
    const auto out = p.Process(ones).value();
    // 2000 inputs fill the history long before the end: at 48000 -> 8000 there are 334 outputs,
    // and the one read here belongs to input 1944.
    EXPECT_NEAR(out[out.size() - 10].real(), 1, 1e-6);
  }
}

TEST(PolyphaseDeathTest, RatesThatRoundToZero) {
  // 0.04 Hz is 0.4 tenths, which rounds to 0.
  EXPECT_DEATH(Polyphase(0.04, 48000), "invalid sample rate");
  EXPECT_DEATH(Polyphase(48000, 0), "invalid sample rate");
  EXPECT_DEATH(Polyphase(std::nan(""), 48000), "invalid sample rate");
  EXPECT_DEATH(Polyphase(-8000, 48000), "invalid sample rate");
}

}  // namespace
}  // namespace vesk::dsp::alghorithms
