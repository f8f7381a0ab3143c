#include "vesk/internal/dsp/flac/encoder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/format.hpp"
#include "vesk/internal/dsp/flac/libflac_peer.hpp"
#include "vesk/internal/dsp/flac/test_signals.hpp"
#include "vesk/internal/dsp/vector_kernels.hpp"

namespace vesk::dsp::flac {
namespace {

using Bytes = std::vector<uint8_t>;

Encoder mustEncoder(int rate, int channels, int level) {
  auto e = NewEncoder(rate, channels, level);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
  return std::move(*e);
}

TEST(FlacEncoder, ZeroBlocksGiveTheReferenceFrames) {
  const Bytes mono = {0xFF, 0xF8, 0x1A, 0x08, 0x00, 0x07, 0x00, 0x00, 0x00, 0x17, 0xB4};
  const Bytes stereo = {0xFF, 0xF8, 0x1A, 0x18, 0x00, 0x50, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x8D, 0x56};
  for (int level = 0; level <= kMaxLevel; ++level) {
    SCOPED_TRACE(level);
    Encoder m = mustEncoder(48000, 1, level);
    EXPECT_EQ(m.Encode(std::vector<int16_t>(192, 0)).value(), mono);
    Encoder s = mustEncoder(48000, 2, level);
    EXPECT_EQ(s.Encode(std::vector<int16_t>(384, 0)).value(), stereo);
  }
}

TEST(FlacEncoder, RefusesBadArgumentsAndStaysUsable) {
  Encoder e = mustEncoder(48000, 2, 5);
  auto r = e.Encode(std::vector<int16_t>(1001, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "1001 samples is not a multiple of 2 channels");
  r = e.Encode(std::vector<int16_t>(30, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "block size 15 out of range 16..65535");
  r = e.Encode(std::vector<int16_t>(2 * 65536, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "block size 65536 out of range 16..65535");

  auto st = e.SetLevel(9);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "compression level 9 out of range 0..8");
  st = e.SetLevel(-1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "compression level -1 out of range 0..8");
  EXPECT_EQ(e.Level(), 5);

  auto big = e.Encode(std::vector<int16_t>(2 * 65535, 0));
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[2] >> 4, 7);  // block size in a 16-bit field
  EXPECT_EQ((*big)[5], 0xFF);    // 65535 - 1
  EXPECT_EQ((*big)[6], 0xFE);

  auto ch = NewEncoder(48000, 3, 5);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Message(), "unsupported channel count 3");
  auto lv = NewEncoder(48000, 1, 9);
  ASSERT_FALSE(lv);
  EXPECT_EQ(lv.error().Message(), "compression level 9 out of range 0..8");
}

TEST(FlacEncoder, WritesEachSampleRateForm) {
  struct Case {
    int rate;
    int code;
    Bytes extra;
    const char* err;
  } cases[] = {
      {48000, 10, {}, nullptr},
      {44100, 9, {}, nullptr},
      {8000, 4, {}, nullptr},
      {12000, 12, {12}, nullptr},
      {11025, 13, {0x2B, 0x11}, nullptr},
      {100000, 12, {100}, nullptr},
      {100010, 14, {0x27, 0x11}, nullptr},
      {655350, 14, {0xFF, 0xFF}, nullptr},
      {700000, 0, {}, "sample rate 700000 out of range 1..655350"},
      {0, 0, {}, "sample rate 0 out of range 1..655350"},
      {65537, 0, {}, "sample rate 65537 cannot be written to a frame header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto e = NewEncoder(c.rate, 1, 0);
    if (c.err != nullptr) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(e);
    Bytes f = e->Encode(std::vector<int16_t>(192, 7)).value();
    EXPECT_EQ(f[2] & 0x0F, c.code);
    EXPECT_EQ(Bytes(f.begin() + 5, f.begin() + 5 + static_cast<long>(c.extra.size())), c.extra);
    EXPECT_EQ(f[5 + c.extra.size()], Crc8({f.data(), 5 + c.extra.size()}));
  }
}

TEST(FlacEncoder, RemovesWastedBits) {
  // Multiples of 4, not all of 8, not all equal: two wasted bits.
  std::vector<int16_t> pcm(192);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i % 7) * 4 - 12);
  pcm[5] = 4;
  for (int level : {0, 5, 8}) {
    SCOPED_TRACE(level);
    Encoder e = mustEncoder(48000, 1, level);
    Bytes f = e.Encode(pcm).value();
    // Header FF F8 1A 08 00 crc, then the subframe: flag bit set, then "01" for k = 2.
    EXPECT_EQ(f[6] & 1, 1);
    EXPECT_EQ(f[7] >> 6, 1);
    peer::PeerDecoded d = peer::DecodeBareFrame(f, 192, 48000, 1);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.samples, pcm);
  }
}

TEST(FlacEncoder, ResidualPartitionsChooseEscapeOnlyWhenSmaller) {
  const std::vector<int32_t> six(6, 0), five(5, 0);
  PartitionChoice c6 = BestPartition(six);
  EXPECT_EQ(c6.escape, 0);
  EXPECT_EQ(c6.bits + 4, 9u);
  PartitionChoice c5 = BestPartition(five);
  EXPECT_EQ(c5.escape, -1);
  EXPECT_EQ(c5.param, 0);
  EXPECT_EQ(c5.bits + 4, 9u);

  // Full-scale alternation is cheaper raw than Rice coded.
  const std::vector<int32_t> wide = {32767, -32768, 32767, -32768, 32767, -32768, 1, 0};
  PartitionChoice cw = BestPartition(wide);
  EXPECT_EQ(cw.escape, 16);
  EXPECT_EQ(cw.bits, 8u * 16 + 5);

  EXPECT_EQ(RiceEstimate(0, 0).bits, 0u);
  EXPECT_EQ(RiceEstimate(0, 10).param, 0);
}

TEST(FlacEncoder, FixedOrderSumsMatchThePlainFormulas) {
  for (size_t n : {5u, 8u, 9u, 16u, 17u, 31u, 4099u}) {
    for (int amplitude : {3, 32767, 65535}) {  // up to the side channel's 17 bits
      SCOPED_TRACE(common::Sprintf("n %d amplitude %d", n, amplitude));
      testsig::Lcg rng(static_cast<uint32_t>(n + amplitude));
      std::vector<int32_t> x(n);
      for (auto& v : x) v = static_cast<int32_t>(rng.Uniform() * amplitude);
      uint64_t s[5] = {};
      for (size_t i = 4; i < n; ++i) {
        s[0] += static_cast<uint64_t>(std::abs(x[i]));
        s[1] += static_cast<uint64_t>(std::abs(x[i] - x[i - 1]));
        s[2] += static_cast<uint64_t>(std::abs(x[i] - 2 * x[i - 1] + x[i - 2]));
        s[3] += static_cast<uint64_t>(std::abs(x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3]));
        s[4] += static_cast<uint64_t>(
            std::abs(x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4]));
      }
      int order = 0;
      for (int o = 1; o < 5; ++o) {
        if (s[o] < s[order]) order = o;
      }
      FixedChoice got = BestFixedOrder(x);
      EXPECT_EQ(got.order, order);
      EXPECT_EQ(got.sum, s[order]);
    }
  }
  // A ramp: the first difference is constant, the second zero; the lower order wins ties.
  std::vector<int32_t> ramp(64);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int32_t>(3 * i);
  EXPECT_EQ(BestFixedOrder(ramp).order, 2);
}

TEST(FlacEncoder, ReusedEncoderMatchesAFreshOne) {
  auto a = testsig::ToPcm(testsig::SpeechLike(4608, 48000, 1), 2);
  auto b = testsig::ToPcm(testsig::SpeechLike(192, 48000, 2), 2);
  for (int level : {0, 4, 8}) {
    SCOPED_TRACE(level);
    Encoder fresh = mustEncoder(48000, 2, level);
    Bytes want = fresh.Encode(a).value();
    Encoder used = mustEncoder(48000, 2, level);
    ASSERT_TRUE(used.Encode(b));
    ASSERT_TRUE(used.Encode(a));
    ASSERT_TRUE(used.Encode(b));
    EXPECT_EQ(used.Encode(a).value(), want);
  }
}

TEST(FlacEncoder, LinearPredictionShrinksTonalAudio) {
  // High tones, which the fixed predictors follow badly and a predictor of order 6 exactly.
  auto a = testsig::Tone(4096, 48000, 5000, 8000);
  auto b = testsig::Tone(4096, 48000, 9000, 8000);
  auto c = testsig::Tone(4096, 48000, 13000, 8000);
  auto noise = testsig::Noise(4096, 9, 20);
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i] + c[i] + noise[i];
  auto pcm = testsig::ToPcm(a, 1);
  size_t fixedOnly = mustEncoder(48000, 1, 2).Encode(pcm).value().size();
  size_t lpc = mustEncoder(48000, 1, 5).Encode(pcm).value().size();
  size_t exhaustive = mustEncoder(48000, 1, 8).Encode(pcm).value().size();
  EXPECT_LT(lpc, fixedOnly * 80 / 100);
  EXPECT_LE(exhaustive, lpc);
  // The subframe of level 5 is a linear predictor (type 32 + order - 1).
  Bytes f = mustEncoder(48000, 1, 5).Encode(pcm).value();
  EXPECT_GE((f[6] >> 1) & 0x3F, 32);
}

TEST(FlacEncoder, LowOrderPredictorBeatsTheFixedOneWhereTheEstimatedOrderLoses) {
  // A 2 kHz tone, where the order the error estimate picks loses to fixed order 4 once its
  // coefficients are quantised, and a quantised predictor of order 3 codes fewer bits than both.
  auto pcm = testsig::ToPcm(testsig::Tone(480, 48000, 2000, 8000), 1);
  Bytes f = mustEncoder(48000, 1, 5).Encode(pcm).value();
  Bytes fixedOnly = mustEncoder(48000, 1, 2).Encode(pcm).value();
  // The header's 480 takes a 16-bit block size field: the subframe starts at byte 8.
  EXPECT_EQ((f[8] >> 1) & 0x3F, 32 + 3 - 1);
  EXPECT_LT(f.size(), fixedOnly.size());
  peer::PeerDecoded d = peer::DecodeBareFrame(f, 480, 48000, 1);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.samples, pcm);
}

// libFLAC, an independent decoder, must give back exactly the input samples.
TEST(FlacEncoder, LibFlacDecodesEveryLevelAndBlockSize) {
  const int blockSizes[] = {16,    191, 192, 193, 255, 256, 257, 576,  4608, 16384,
                            65535, 80,  160, 240, 320, 480, 960, 2400, 9600};
  for (int channels : {1, 2}) {
    for (int n : blockSizes) {
      // Voiced audio, then noise with full-scale peaks for escapes and range edges.
      std::vector<int16_t> speech =
          testsig::ToPcm(testsig::SpeechLike(static_cast<size_t>(n), 48000, 11), channels);
      std::vector<int16_t> noise = testsig::Noise(static_cast<size_t>(n * channels), 5, 30000);
      noise[0] = -32768;
      noise[noise.size() - 1] = 32767;
      for (int level = 0; level <= kMaxLevel; ++level) {
        // The largest blocks are slow under the sanitizers at the exhaustive level; the search
        // code is the same for every size, so the smaller blocks cover it there.
        if (n == 65535 && level >= 6) continue;
        Encoder e = mustEncoder(48000, channels, level);
        for (const auto* pcm : {&speech, &noise}) {
          SCOPED_TRACE(common::Sprintf("channels %d block %d level %d %s", channels, n, level,
                                       pcm == &speech ? "speech" : "noise"));
          auto f = e.Encode(*pcm);
          ASSERT_TRUE(f) << f.error().Message();
          peer::PeerDecoded d = peer::DecodeBareFrame(*f, static_cast<unsigned>(n), 48000,
                                                      static_cast<unsigned>(channels));
          ASSERT_EQ(d.error, "");
          ASSERT_EQ(d.channels, static_cast<unsigned>(channels));
          ASSERT_EQ(d.sampleRate, 48000u);
          ASSERT_EQ(d.samples, *pcm);
        }
      }
    }
  }
}

// Every kernel has a four-lane and an eight-lane (AVX2) form, chosen when the program runs; both
// must give the same frames. Where the processor lacks AVX2 both runs take the four-lane forms.
TEST(FlacEncoder, FourAndEightLaneKernelsGiveTheSameFrames) {
  for (int channels : {1, 2}) {
    for (int n : {16, 191, 480, 2400, 4608}) {
      std::vector<int16_t> speech =
          testsig::ToPcm(testsig::SpeechLike(static_cast<size_t>(n), 48000, 4), channels);
      std::vector<int16_t> noise = testsig::Noise(static_cast<size_t>(n * channels), 6, 32767);
      for (int level = 0; level <= kMaxLevel; ++level) {
        for (const auto* pcm : {&speech, &noise}) {
          SCOPED_TRACE(common::Sprintf("channels %d block %d level %d %s", channels, n, level,
                                       pcm == &speech ? "speech" : "noise"));
          detail::PreferVectorKernels(true);
          Bytes wide = mustEncoder(48000, channels, level).Encode(*pcm).value();
          detail::PreferVectorKernels(false);
          Bytes narrow = mustEncoder(48000, channels, level).Encode(*pcm).value();
          EXPECT_EQ(wide, narrow);
        }
      }
    }
  }
  detail::PreferVectorKernels(true);
}

TEST(FlacEncoder, LibFlacDecodesEveryRateForm) {
  for (int rate : {8000, 12000, 16000, 24000, 48000, 11025, 655350, 96000}) {
    SCOPED_TRACE(rate);
    auto pcm = testsig::ToPcm(testsig::SpeechLike(480, rate, 4), 2);
    Bytes f = mustEncoder(rate, 2, 5).Encode(pcm).value();
    peer::PeerDecoded d = peer::DecodeBareFrame(f, 480, static_cast<unsigned>(rate), 2);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.sampleRate, static_cast<unsigned>(rate));
    EXPECT_EQ(d.samples, pcm);
  }
}

}  // namespace
}  // namespace vesk::dsp::flac
