/*
 * Checks the Udp extractor on datagrams of a 10-byte header and 200 pairs of 24-bit samples:
 * scaling, size checks, filter order, queue handling and log limits. UdpRig holds an extractor
 * with its gain, filter bank and queues; a test feeds datagrams and drains the blocks. Unlike the
 * Ftdi extractor this one collects nothing between calls, so a good datagram gives one block at
 * once, and only the filters and the preamp factor carry over. Expected values come from golden
 * fixtures, from exact arithmetic, or from an unfiltered rig whose output is filtered by hand.
 */
#include "vesk/internal/device/extractors/udp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "vesk/internal/device/extractors/test_support.hpp"
#include "vesk/internal/dsp/vector_kernels.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::extractors {
namespace {

using testing::Drain;
using testing::ExpectSamples;
using testing::FakeGain;
using testing::Golden;
using testing::GoldenBytes;
using C = std::complex<double>;

// The extractor with what it shares with the test. udp is built from filters and gain, so it must
// stay declared after them. The queues of 64 exceed the 20 datagrams of the longest run through a
// rig.
struct UdpRig {
  std::shared_ptr<dsp::filters::DefaultFilters> filters =
      std::make_shared<dsp::filters::DefaultFilters>(48000);
  std::shared_ptr<FakeGain> gain = std::make_shared<FakeGain>();
  std::shared_ptr<Udp> udp = NewUdp(filters, gain);
  BlockQueue audio{64};
  BlockQueue spectrum{64};

  void Extract(std::span<const uint8_t> data) { udp->Extract(&audio, &spectrum, {}, data); }
};

// A datagram of 200 pairs, every one the given I and Q, each three bytes b0 b1 b2.
std::vector<uint8_t> datagramOf(std::array<uint8_t, 3> i, std::array<uint8_t, 3> q) {
  // The header stays zero because the extractor skips it unread. With 200 pairs of 6 bytes the
  // datagram comes to 1210 bytes, the one size that is accepted.
  std::vector<uint8_t> d(10, 0);
  for (int k = 0; k < 200; ++k) {
    d.insert(d.end(), i.begin(), i.end());
    d.insert(d.end(), q.begin(), q.end());
  }
  return d;
}

TEST(Udp, DatagramBecomesScaledBlockOnBothQueues) {
  const auto datagram = GoldenBytes("udp_datagram");
  struct Case {
    const char* fixture;
    double db;
    double gain;
  };
  // Preamp and gain multiply: 20 dB with gain 0.5 scales the samples by 10 x 0.5 = 5, and -6 dB
  // with gain 3 by about 1.504.
  for (const Case& c :
       {Case{"udp_0db_g1", 0, 1}, Case{"udp_20db_g0.5", 20, 0.5}, Case{"udp_m6db_g3", -6, 3}}) {
    SCOPED_TRACE(c.fixture);
    UdpRig rig;
    rig.udp->SetPreampCoeff(c.db);
    rig.gain->gain = c.gain;
    rig.Extract(datagram);
    auto audio = Drain(rig.audio);
    auto spectrum = Drain(rig.spectrum);
    ASSERT_EQ(audio.size(), 1u);
    ASSERT_EQ(spectrum.size(), 1u);
    ExpectSamples(audio[0], Golden().Complex(c.fixture));
    ExpectSamples(spectrum[0], Golden().Complex(c.fixture));
    // The queues must get separate copies, as the consumer of one may change its block in place.
    EXPECT_NE(audio[0].data(), spectrum[0].data());
    EXPECT_EQ(rig.gain->reads, 200);  // once per pair
  }
}

// The most negative sample, -8388608, divided by 8388607 falls just below -1 and is not clipped.
// The first and last pairs are both checked, to cover the ends of the datagram.
TEST(Udp, FullScaleEdgesAndPreampSteps) {
  UdpRig rig;
  // I = 7FFFFF, Q = 800000.
  const auto edges = datagramOf({0xFF, 0xFF, 0x7F}, {0x00, 0x00, 0x80});
  rig.Extract(edges);
  auto b = Drain(rig.audio);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0][0], C(1.0, -1.0000001192093038));
  EXPECT_EQ(b[0][199], C(1.0, -1.0000001192093038));

  // The new factor waits in the filter bank's Input inbox until the next Extract applies it, so
  // the result shows only in the datagram after the call.
  rig.udp->SetPreampCoeff(20);
  EXPECT_DOUBLE_EQ(rig.udp->PreampFactor(), 10);
  rig.Extract(edges);
  b = Drain(rig.audio);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_DOUBLE_EQ(b[0][0].real(), 10);

  // Back at 0 dB the result is exactly the first one: a setting replaces the factor and does not
  // multiply the one before it.
  rig.udp->SetPreampCoeff(0);
  rig.Extract(edges);
  b = Drain(rig.audio);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0][0], C(1.0, -1.0000001192093038));
}

TEST(Udp, ReceiveGainIsReadForEveryPair) {
  UdpRig rig;
  rig.gain->step = 2;  // the gain doubles after each read
  rig.Extract(datagramOf({0x00, 0x00, 0x01}, {0x00, 0x00, 0x00}));  // I = 65536 x 256
  auto b = Drain(rig.audio);
  ASSERT_EQ(b.size(), 1u);
  // Pair n is scaled by 2 to the power n, hence 32 for pair 5. A gain read once per datagram would
  // make all pairs equal.
  EXPECT_DOUBLE_EQ(b[0][1].real(), 2 * b[0][0].real());
  EXPECT_DOUBLE_EQ(b[0][5].real(), 32 * b[0][0].real());
}

// 1e6 dB is a finite number, but its factor, 10 to the power 50000, overflows a double; so the
// check has to be on the factor and not on the decibels.
TEST(Udp, UnusablePreampIsRefused) {
  for (double db :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e6}) {
    SCOPED_TRACE(db);
    logs::Capture cap;
    UdpRig rig;
    // Moves the factor to about 1.995 first, so that keeping it can be told from falling back to
    // 1.
    rig.udp->SetPreampCoeff(6);
    const double kept = rig.udp->PreampFactor();
    rig.udp->SetPreampCoeff(db);
    EXPECT_EQ(rig.udp->PreampFactor(), kept);
    EXPECT_EQ(cap.Count("Udp:SetPreampCoeff:preamp"), 1u);
  }
}

TEST(Udp, WrongSizesAreLoggedAndDropped) {
  const auto datagram = GoldenBytes("udp_datagram");
  struct Case {
    size_t size;
    const char* line;
  };
  // The logged length leaves out the 10 header bytes. 2420 bytes is the length of two datagrams,
  // and that is refused as a whole, not split.
  for (const Case& c : {Case{1209, "Udp:Extract:invalid frame length 1199"},
                        Case{1211, "Udp:Extract:invalid frame length 1201"},
                        Case{10, "Udp:Extract:invalid frame length 0"},
                        Case{2420, "Udp:Extract:invalid frame length 2410"}}) {
    SCOPED_TRACE(c.size);
    logs::Capture cap;
    UdpRig rig;
    std::vector<uint8_t> d(datagram);
    d.resize(c.size);
    rig.Extract(d);
    EXPECT_EQ(cap.Messages("invalid frame length"), std::vector<std::string>{c.line});
    EXPECT_EQ(rig.audio.Len(), 0u);
    EXPECT_EQ(rig.spectrum.Len(), 0u);
  }
}

// Datagrams of a wrong size and full queues, 20 s of them on the injected clock: each site logs
// 36 lines in 10 s and the count of the rest.
TEST(Udp, FloodsLeaveAFewLinesPerSite) {
  const auto datagram = GoldenBytes("udp_datagram");
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  UdpRig rig;
  Udp udp(rig.filters, rig.gain);
  BlockQueue audio(1), spectrum(1);
  // Both queues are full from the start and are not drained, so every good datagram logs once at
  // each of the two queue sites.
  ASSERT_TRUE(audio.TrySend(Block{}));
  ASSERT_TRUE(spectrum.TrySend(Block{}));
  // One byte short, so its payload is 1199 bytes and it reaches the third site.
  const std::vector<uint8_t> cut(datagram.begin(), datagram.end() - 1);
  constexpr int kSeconds = 20;
  for (int s = 0; s < kSeconds; ++s) {
    for (int i = 0; i < 200; ++i) {
      udp.Extract(&audio, &spectrum, {}, datagram);
      udp.Extract(&audio, &spectrum, {}, cut);
    }
    clock.Advance(std::chrono::seconds(1));
  }
  for (const char* site :
       {"audio buffer is full", "spectrum buffer is full", "Udp:Extract:invalid frame length"}) {
    SCOPED_TRACE(site);
    // Lets the last window run out, so that its count of lines left out is written as well. A site
    // then has 2 x 36 = 72 lines written and 3928 left out, 4000 in all.
    clock.Advance(std::chrono::seconds(10));
    const auto lines = cap.AtSiteOf(site);
    EXPECT_EQ(lines.written, 36u * kSeconds / 10);
    EXPECT_EQ(lines.written + lines.leftOut, 200u * kSeconds);
  }
}

TEST(Udp, FullOrAbsentQueuesDropWithoutWaiting) {
  const auto datagram = GoldenBytes("udp_datagram");
  logs::Capture cap;
  UdpRig rig;
  BlockQueue audio(1), spectrum(1);
  ASSERT_TRUE(audio.TrySend(Block{}));
  // The queues are independent: the block refused by audio still reaches spectrum.
  rig.udp->Extract(&audio, &spectrum, {}, datagram);  // must return although audio is full
  EXPECT_EQ(cap.Count("audio buffer is full"), 1u);
  EXPECT_EQ(cap.Count("spectrum buffer is full"), 0u);
  EXPECT_EQ(spectrum.Len(), 1u);

  rig.udp->Extract(&audio, &spectrum, {}, datagram);
  EXPECT_EQ(cap.Count("audio buffer is full"), 2u);
  EXPECT_EQ(cap.Count("spectrum buffer is full"), 1u);

  rig.udp->Extract(nullptr, nullptr, {}, datagram);
  EXPECT_EQ(cap.Count("is full"), 3u);
  EXPECT_EQ(audio.TryRecv()->size(), 0u);  // the first item, untouched
}

// Runs the given datagrams through a rig whose filters the setup prepares, and through fresh
// filters in the order blanker then notches; returns the rig's audio blocks.
std::vector<Block> throughBoth(const std::function<void(dsp::filters::FilterParts&)>& setup,
                               const std::vector<std::vector<uint8_t>>& datagrams,
                               std::vector<Block>* reference) {
  // The setup runs on two banks, since the stages keep history and one bank cannot serve both the
  // extractor and the reference.
  UdpRig rig;
  dsp::filters::DefaultFilters fresh(48000);
  setup(*rig.filters);
  setup(fresh);
  UdpRig plain;  // filters off: the scaled samples alone
  for (const auto& d : datagrams) {
    rig.Extract(d);
    plain.Extract(d);
  }
  *reference = Drain(plain.audio);
  // Block by block in the order received, because the filters' state after one block shapes the
  // next.
  for (Block& b : *reference) {
    fresh.NoiseBlanker().Process(b);
    fresh.NotchFilters().Process(b);
  }
  return Drain(rig.audio);
}

// Mean squared magnitude of the blocks from index from on. At least one sample must lie there, or
// the division is 0 by 0.
double power(const std::vector<Block>& blocks, size_t from) {
  double p = 0;
  size_t n = 0;
  for (size_t i = from; i < blocks.size(); ++i) {
    for (C z : blocks[i]) p += std::norm(z), ++n;
  }
  return p / static_cast<double>(n);
}

// 20 datagrams of a 3 kHz tone at 0.01 of full scale with an impulse of 0.9 in datagram 5.
std::vector<std::vector<uint8_t>> toneWithImpulse() {
  std::vector<std::vector<uint8_t>> datagrams;
  for (int d = 0; d < 20; ++d) {
    std::vector<uint8_t> g(10, 0);
    for (int k = 0; k < 200; ++k) {
      // Counts samples across datagrams, so the tone runs on without a phase jump where one ends
      // and the next begins.
      const double t = (d * 200 + k) / 48000.0;
      double re = 0.01 * std::cos(2 * std::numbers::pi * 3000 * t),
             im = 0.01 * std::sin(2 * std::numbers::pi * 3000 * t);
      if (d == 5 && k == 100) re = 0.9, im = 0;
      for (double v : {re, im}) {
        // Rounded to 24-bit two's complement and sent low byte first: the impulse of 0.9 becomes
        // 7549746, 0x733332, bytes 32 33 73.
        const auto w = static_cast<int32_t>(std::lround(v * 8388607)) & 0xFFFFFF;
        g.push_back(w & 0xFF), g.push_back((w >> 8) & 0xFF), g.push_back(w >> 16);
      }
    }
    datagrams.push_back(std::move(g));
  }
  return datagrams;
}

// One filter setting and what to expect of it. The setup is a function so that it can be applied
// alike to several banks; the two flags select the limits the tests check.
struct filterCase {
  const char* name;
  std::function<void(dsp::filters::FilterParts&)> setup;
  bool blanked;
  bool notched;
};

std::vector<filterCase> filterCases() {
  return {
      {"both off", [](dsp::filters::FilterParts&) {}, false, false},
      {"blanker on", [](dsp::filters::FilterParts& f) { f.NoiseBlanker().SetEnable(true); }, true,
       false},
      {"notch on",
       [](dsp::filters::FilterParts& f) {
         f.NotchFilters().SetEnable(true);
         f.NotchFilters().SetParam(0, true, 3000, 50);
       },
       false, true},
      {"both on",
       [](dsp::filters::FilterParts& f) {
         f.NoiseBlanker().SetEnable(true);
         f.NotchFilters().SetEnable(true);
         f.NotchFilters().SetParam(0, true, 3000, 50);
       },
       true, true},
  };
}

TEST(Udp, BlankerThenNotchesShapeTheBlock) {
  const auto datagrams = toneWithImpulse();
  for (const filterCase& c : filterCases()) {
    SCOPED_TRACE(c.name);
    std::vector<Block> reference;
    const auto got = throughBoth(c.setup, datagrams, &reference);
    ASSERT_EQ(got.size(), datagrams.size());
    // Exact equality, not a tolerance: the extractor and the reference run the same operations on
    // the same doubles, so a difference means another order or another state.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], reference[i]) << i;
    // The impulse: blanked to zero, or present (delayed by the blanker's line when it is on).
    double peak = 0;
    for (C z : got[5]) peak = std::max(peak, std::abs(z));
    if (c.blanked) {
      EXPECT_LT(peak, 0.05);
    } else {
      EXPECT_GT(peak, 0.5);
    }
    // The tone after the notch has settled.
    const double p = power(got, 10);
    if (c.notched) {
      EXPECT_LT(p, 1e-4 * 1e-4);  // more than 40 dB down from 1e-4
    } else {
      EXPECT_NEAR(p, 1e-4, 1e-6);
    }
  }
}

// The receivers' path: each sample is Extract's rounded to float, whether the blanker and the
// notches run or not, and the receive gain is read once per datagram.
TEST(Udp, AppendGivesExtractsSamplesInSinglePrecision) {
  const auto datagrams = toneWithImpulse();
  // The choice matters only with blanker and notches off, when Append unpacks straight to float.
  // On x86-64 the vector form handles pairs 0 to 195 and leaves the last 4 to the plain one, so
  // both and the seam between them are compared.
  for (bool vector : {true, false}) {
    dsp::detail::PreferVectorKernels(vector);
    for (const filterCase& c : filterCases()) {
      SCOPED_TRACE(std::string(c.name) + (vector ? ", vector" : ", plain"));
      UdpRig extracting, appending;
      for (UdpRig* rig : {&extracting, &appending}) {
        c.setup(*rig->filters);
        // About 1.995 x 0.7, a factor that is no power of two, so the products need rounding and a
        // form that rounded differently would show.
        rig->udp->SetPreampCoeff(6);
        rig->gain->gain = 0.7;
      }
      FloatBlock appended;
      for (const auto& d : datagrams) {
        extracting.Extract(d);
        appending.udp->Append(appended, {}, d);
      }
      // 20 reads for 20 datagrams, where Extract makes 4000; this holds with the filters on too,
      // as Append reads the gain before choosing its path.
      EXPECT_EQ(appending.gain->reads, static_cast<int>(datagrams.size()));
      FloatBlock want;
      for (const Block& b : Drain(extracting.audio)) want.insert(want.end(), b.begin(), b.end());
      ASSERT_EQ(appended.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(appended[i], want[i]) << i;
    }
  }
  // The preference outlives the test, so it is set back to the vector kernels for whatever runs
  // next in the process.
  dsp::detail::PreferVectorKernels(true);
}

}  // namespace
}  // namespace vesk::device::extractors
