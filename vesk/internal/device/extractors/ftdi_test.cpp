/*
 * Feeds the Ftdi extractor streams of 512-byte marked blocks and compares the samples reaching its
 * queues with golden fixtures, or with a second run filtered by hand. A Rig joins one extractor to
 * a fake gain, a recording preamplifier, a filter bank and two queues; a test sets rate, gain or
 * filters, feeds bytes, then drains the queues. The extractor keeps state between reads (samples
 * not yet sent, the last preamp word, the filters' history), so the order of reads within a test
 * matters. For the filter tests chunkOf encodes computed samples into the same block layout.
 */
#include "vesk/internal/device/extractors/ftdi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "vesk/internal/device/extractors/test_support.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::extractors {
namespace {

using testing::Drain;
using testing::ExpectSamples;
using testing::FakeGain;
using testing::FakePreamp;
using testing::Golden;
using testing::GoldenBytes;
using C = std::complex<double>;
using Bytes = std::vector<uint8_t>;

// Bytes from one marker to the next: an 8-byte header and 504 bytes of samples, which hold 84
// pairs of 6 bytes at 24 bits or 126 pairs of 4 bytes at 16 bits.
constexpr size_t kBlock = 512;

// The extractor and everything it talks to. The members are shared pointers, so a test can change
// the gain or the filters between reads and the extractor sees it. The order counts: ftdi is built
// from filters, gain and preamp, which must be declared ahead of it.
struct Rig {
  std::shared_ptr<dsp::filters::DefaultFilters> filters =
      std::make_shared<dsp::filters::DefaultFilters>(48000);
  std::shared_ptr<FakeGain> gain = std::make_shared<FakeGain>();
  std::shared_ptr<FakePreamp> preamp = std::make_shared<FakePreamp>();
  std::shared_ptr<Ftdi> ftdi = NewFtdi(gain, filters, preamp);
  // Room for 64 blocks, more than a test here sends through a rig, so nothing is dropped for want
  // of space; the tests of full queues bring their own of capacity 1.
  BlockQueue audio{64};
  BlockQueue spectrum{64};

  void Extract(std::span<const uint8_t> data) { ftdi->Extract(&audio, &spectrum, {}, data); }
};

// The golden samples of whole blocks [from, to) of a stream fixture.
std::vector<C> blocksIq(const std::string& fixture, int bits, size_t from, size_t to) {
  // The range is half open and must lie within the fixture, as the iterators are not checked. For
  // 24 bits, blocks [4, 8) are samples 336 to 671.
  const auto all = Golden().Complex(fixture);
  const size_t per = bits == 16 ? 126 : 84;
  return {all.begin() + static_cast<ptrdiff_t>(from * per),
          all.begin() + static_cast<ptrdiff_t>(to * per)};
}

// The sample width is not set directly: SetSampleRate derives it from the rate, so a test asks for
// 16 or 24 bits by way of a rate that selects it.
double rateFor(int bits) { return bits == 16 ? 1536000 : 48000; }

// The rate, preamp and gain the golden samples of that width were scaled with.
void configure(Rig& rig, int bits) {
  // For 16 bits the samples are scaled by 10 (20 dB) times 0.25, that is 2.5; for 24 bits by 1.
  // Golden samples compared after another setting would be off by that ratio.
  rig.ftdi->SetSampleRate(rateFor(bits));
  rig.ftdi->SetPreampCoeff(bits == 16 ? 20 : 0);
  rig.gain->gain = bits == 16 ? 0.25 : 1;
}

TEST(Ftdi, ChunksOfWholeAndShortBlocks) {
  struct Case {
    const char* chunk;
    int bits;
    uint16_t adc;  // the word of the last block read
    int blocksRead;
    std::vector<std::string> info;
  };
  // The short chunks hold a whole block, one a byte short, another whole one and a tail of 300
  // bytes. The tail is logged and not counted as read: the gain is read 3 times and the preamp
  // word is that of the third block.
  const std::vector<Case> cases = {
      {"ftdi24_whole", 24, 0x010F, 16, {}},
      {"ftdi16_whole", 16, 0x010F, 16, {}},
      {"ftdi24_short", 24, 0x2002, 3, {"Extract: failed to read block (24-bit), size=300"}},
      {"ftdi16_short", 16, 0x2002, 3, {"Extract: failed to read block (16-bit), size=300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    logs::Capture cap;
    Rig rig;
    configure(rig, c.bits);
    rig.Extract(GoldenBytes(c.chunk));
    auto audio = Drain(rig.audio);
    auto spectrum = Drain(rig.spectrum);
    ASSERT_EQ(audio.size(), 1u);
    ASSERT_EQ(spectrum.size(), 1u);
    const auto want = Golden().Complex(std::string(c.chunk) + "_iq");
    ExpectSamples(audio[0], want);
    EXPECT_EQ(spectrum[0], audio[0]);
    // At least 200 samples were gathered in each case, 251 being the fewest (84 + 83 + 84), so the
    // whole collection is sent and none of it waits.
    EXPECT_EQ(rig.ftdi->Collected(), 0u);
    EXPECT_EQ(rig.gain->reads, c.blocksRead);  // once per block
    EXPECT_EQ(cap.Messages("Extract:"), c.info);
    EXPECT_EQ(rig.preamp->Words(), std::vector<uint16_t>{c.adc});
  }
  // 16 blocks of 84 or 126 pairs; a block a byte short gives one pair less.
  EXPECT_EQ(Golden().Complex("ftdi24_whole_iq").size(), 1344u);
  EXPECT_EQ(Golden().Complex("ftdi16_whole_iq").size(), 2016u);
  EXPECT_EQ(Golden().Complex("ftdi24_short_iq").size(), 84u + 83 + 84);
  EXPECT_EQ(Golden().Complex("ftdi16_short_iq").size(), 126u + 125 + 126);
}

// Two 24-bit blocks give 168 samples, below the 200 needed to send, so they stay collected; the
// third brings them to 252 and all go out as one block.
TEST(Ftdi, FewerThan200SamplesWaitForTheNextChunk) {
  const Bytes stream = GoldenBytes("ftdi24_stream");
  logs::Capture cap;
  Rig rig;
  rig.Extract(std::span(stream).first(2 * kBlock));  // 168 samples
  EXPECT_EQ(rig.audio.Len(), 0u);
  EXPECT_EQ(rig.spectrum.Len(), 0u);
  EXPECT_EQ(rig.ftdi->Collected(), 168u);
  rig.Extract(std::span(stream).subspan(2 * kBlock, kBlock));
  auto audio = Drain(rig.audio);
  ASSERT_EQ(audio.size(), 1u);
  ExpectSamples(audio[0], blocksIq("ftdi24_stream_iq", 24, 0, 3));
  // One word per read, not per block: the first read holds blocks 0 and 1 and hands on only the
  // word of block 1, the second hands on that of block 2.
  EXPECT_EQ(rig.preamp->Words(), (std::vector<uint16_t>{0x0201, 0x0202}));
  EXPECT_EQ(cap.Count("Extract:"), 0u);
}

TEST(Ftdi, BlockCutByTheEndOfARead) {
  for (int bits : {24, 16}) {
    SCOPED_TRACE(bits);
    const std::string name = "ftdi" + std::to_string(bits) + "_stream";
    const Bytes stream = GoldenBytes(name);
    logs::Capture cap;
    Rig rig;
    configure(rig, bits);
    // The cut falls 300 bytes into block 3, leaving its other 212 bytes to open the second read.
    // Both reads still bring more than 200 samples (252 and 336 at 24 bits), so each sends a block
    // of its own.
    const size_t cut = 3 * kBlock + 300;
    rig.Extract(std::span(stream).first(cut));
    rig.Extract(std::span(stream).subspan(cut));
    auto audio = Drain(rig.audio);
    ASSERT_EQ(audio.size(), 2u);
    // Blocks 0..2 from the first read; block 3 is lost on both sides of the cut: its tail in
    // the first read is logged, its head ahead of the second read's first marker is skipped.
    ExpectSamples(audio[0], blocksIq(name + "_iq", bits, 0, 3));
    ExpectSamples(audio[1], blocksIq(name + "_iq", bits, 4, 8));
    EXPECT_EQ(cap.Count("Extract: failed to read block"), 1u);
    EXPECT_EQ(cap.Count("size=300"), 1u);
  }
}

// Blocks are found by their markers, not by counting bytes. With a marker damaged, that block's
// bytes count as part of the block before it, which still yields its usual 84 pairs; bytes ahead
// of the first marker found are skipped.
TEST(Ftdi, LostMarkersAndLeadingBytes) {
  const Bytes stream = GoldenBytes("ftdi24_stream");
  struct Case {
    const char* name;
    std::function<Bytes()> chunk;
    std::vector<std::pair<size_t, size_t>> blocks;  // golden block ranges read
  };
  const std::vector<Case> cases = {
      {"marker of block 3 damaged",
       [&] {
         Bytes b = stream;
         // Byte 4 is the last of the marker, so a match on its first four bytes alone would
         // wrongly find block 3.
         b[3 * kBlock + 4] = 0x02;
         return b;
       },
       {{0, 3}, {4, 8}}},
      {"first marker damaged",
       [&] {
         Bytes b = stream;
         b[0] = 0;
         return b;
       },
       {{1, 8}}},
      {"100 bytes ahead of the first marker",
       [&] {
         Bytes b(100, 0x55);
         b.insert(b.end(), stream.begin(), stream.end());
         return b;
       },
       {{0, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    Rig rig;
    rig.Extract(c.chunk());
    // The ranges are joined because one read sends one block, whatever gap a lost marker leaves:
    // blocks 0 to 2 and 4 to 7 arrive as 588 samples in a row.
    std::vector<C> want;
    for (auto [from, to] : c.blocks) {
      const auto part = blocksIq("ftdi24_stream_iq", 24, from, to);
      want.insert(want.end(), part.begin(), part.end());
    }
    auto audio = Drain(rig.audio);
    ASSERT_EQ(audio.size(), 1u);
    ExpectSamples(audio[0], want);
    EXPECT_EQ(cap.Count("Extract:"), 0u);  // a long block is read as a whole one
  }
}

// The preamplifier gets a word on every read, even an empty one. It is 0 until a block has been
// read, and after that the latest word is repeated.
TEST(Ftdi, ChunkWithoutMarkerStillFeedsThePreamp) {
  logs::Capture cap;
  Rig rig;
  const Bytes noise(1000, 0x55);
  rig.Extract(noise);
  rig.Extract({});
  EXPECT_EQ(rig.preamp->Words(), (std::vector<uint16_t>{0, 0}));
  const Bytes stream = GoldenBytes("ftdi24_stream");
  rig.Extract(std::span(stream).first(kBlock));
  rig.Extract(noise);  // the last word read is handed on again
  EXPECT_EQ(rig.preamp->Words(), (std::vector<uint16_t>{0, 0, 0x0200, 0x0200}));
  EXPECT_EQ(rig.audio.Len(), 0u);
  // Neither the later noise nor the repeated word disturbs the 84 samples waiting from the single
  // block.
  EXPECT_EQ(rig.ftdi->Collected(), 84u);
  EXPECT_EQ(cap.Count(""), 0u);
}

TEST(Ftdi, OversizedChunkStopsAtTheCollectionLimit) {
  const Bytes stream = GoldenBytes("ftdi16_stream");  // 8 blocks
  Bytes big;
  // 256 blocks of 126 pairs would give 32256 samples, about three times what the collection holds.
  for (int i = 0; i < 32; ++i) big.insert(big.end(), stream.begin(), stream.end());  // 256
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  Rig rig;
  rig.ftdi->SetSampleRate(1536000);
  rig.Extract(big);
  auto audio = Drain(rig.audio);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].size(), kFtdiCapacity);
  // 81 blocks fill 10206 samples, block 82 stops after 34; it and the 174 after it log once:
  // 36 lines, and the count of the rest.
  clock.Advance(std::chrono::seconds(10));
  const auto lines = cap.AtSiteOf("Extract: curIndex out of range (16b) cnt=10240");
  EXPECT_EQ(lines.written, 36u);
  EXPECT_EQ(lines.written + lines.leftOut, 256u - 81);
  // Reaching the limit does not jam the extractor: the full collection was sent and the next read
  // starts from nothing.
  EXPECT_EQ(rig.ftdi->Collected(), 0u);
}

// A chunk of 16 whole 24-bit blocks carrying samples(k) for k = 0..1343.
Bytes chunkOf(const std::function<C(size_t)>& samples) {
  Bytes out;
  size_t k = 0;
  auto put = [&](double v) {
    // The sample is rounded to a 24-bit integer in two's complement, low byte first. 0.01 gives
    // 83886, 0x0147AE, written AE 47 01. The mask clears the sign bits above bit 23, so the last
    // shift leaves a single byte.
    const auto w = static_cast<int32_t>(std::lround(v * 8388607)) & 0xFFFFFF;
    out.push_back(w & 0xFF), out.push_back((w >> 8) & 0xFF), out.push_back(w >> 16);
  };
  for (int b = 0; b < 16; ++b) {
    out.insert(out.end(), kFtdiMarker.begin(), kFtdiMarker.end());
    // The rest of the header, after the marker. The loop below adds 504 bytes, which completes the
    // 512 of a block.
    out.insert(out.end(), {0, 0, 0});
    for (int p = 0; p < 84; ++p, ++k) {
      const C z = samples(k);
      put(z.real());
      put(z.imag());
    }
  }
  return out;
}

// The expected blocks come from a second rig with its filters off, passed by hand through a fresh
// bank, notches first and blanker second. This is the reverse of the Udp extractor's order.
TEST(Ftdi, NotchesThenBlankerShapeTheBlock) {
  // A 3 kHz tone at 0.01 of full scale with an impulse of 0.9 in the third chunk.
  std::vector<Bytes> chunks;
  for (size_t c = 0; c < 6; ++c) {
    chunks.push_back(chunkOf([c](size_t k) {
      if (c == 2 && k == 700) return C(0.9, 0);
      // The time runs on across chunks, so the tone has no phase jump at their edges; a jump would
      // be a disturbance of its own to the blanker and the notch.
      const double t = static_cast<double>(c * 1344 + k) / 48000;
      return std::polar(0.01, 2 * std::numbers::pi * 3000 * t);
    }));
  }
  auto notch = [](dsp::filters::FilterParts& f) {
    f.NotchFilters().SetEnable(true);
    f.NotchFilters().SetParam(0, true, 3000, 50);
  };
  auto blanker = [](dsp::filters::FilterParts& f) { f.NoiseBlanker().SetEnable(true); };
  struct Case {
    const char* name;
    bool notched, blanked;
  };
  for (const Case& c : {Case{"both off", false, false}, Case{"notch on", true, false},
                        Case{"blanker on", false, true}, Case{"both on", true, true}}) {
    SCOPED_TRACE(c.name);
    Rig rig, plain;
    dsp::filters::DefaultFilters inOrder(48000), reversed(48000);
    // Three separate banks, because blanker and notches carry history from block to block and a
    // shared one would see the samples twice. The casts give the list a single element type.
    for (auto* f : {static_cast<dsp::filters::FilterParts*>(rig.filters.get()),
                    static_cast<dsp::filters::FilterParts*>(&inOrder),
                    static_cast<dsp::filters::FilterParts*>(&reversed)}) {
      if (c.notched) notch(*f);
      if (c.blanked) blanker(*f);
    }
    for (const Bytes& chunk : chunks) {
      rig.Extract(chunk);
      plain.Extract(chunk);
    }
    const auto got = Drain(rig.audio);
    auto want = Drain(plain.audio);
    ASSERT_EQ(got.size(), chunks.size());
    ASSERT_EQ(want.size(), chunks.size());
    bool orderMatters = false;
    for (size_t i = 0; i < want.size(); ++i) {
      // Copied before the filters below change want[i] in place, so both orders start from the
      // same samples.
      Block other = want[i];
      inOrder.NotchFilters().Process(want[i]);
      inOrder.NoiseBlanker().Process(want[i]);
      reversed.NoiseBlanker().Process(other);
      reversed.NotchFilters().Process(other);
      ASSERT_EQ(got[i], want[i]) << i;
      orderMatters = orderMatters || other != want[i];
    }
    if (c.notched && c.blanked) {
      // With both stages on, the two orders must differ somewhere; otherwise the comparison above
      // could not tell which one the extractor uses.
      EXPECT_TRUE(orderMatters);
    }

    double peak = 0;
    for (C z : got[2]) peak = std::max(peak, std::abs(z));
    if (c.blanked) {
      EXPECT_LT(peak, 0.05);
    } else {
      EXPECT_GT(peak, 0.5);
    }
    // The mean power of the last chunk, three after the impulse, when the filters have settled. A
    // tone of amplitude 0.01 has power 1e-4, and 40 dB less is 1e-8.
    double p = 0;
    for (C z : got[5]) p += std::norm(z);
    p /= static_cast<double>(got[5].size());
    if (c.notched) {
      EXPECT_LT(p, 1e-8);  // the tone more than 40 dB down
    } else {
      EXPECT_NEAR(p, 1e-4, 1e-6);
    }
  }
}

// Append collects in single precision while the blanker and the notches are off, and in double
// while they run: either way its samples are Extract's rounded to float, also when the notches
// turn on or off while samples wait for the next read (reads of two blocks, 168 samples).
TEST(Ftdi, AppendGivesExtractsSamplesInSinglePrecision) {
  // The tone repeats every 16 samples and the chunk holds 1344, exactly 84 periods, so feeding the
  // chunk twice below gives an unbroken tone.
  const Bytes chunk = chunkOf([](size_t k) {
    return std::polar(0.01, 2 * std::numbers::pi * 3000 * static_cast<double>(k) / 48000);
  });
  constexpr size_t kReads = 8;  // of the chunk's 16 blocks
  struct Case {
    const char* name;
    size_t notchFrom, notchUntil;  // reads
    double tolerance;  // samples collected in float go through the notches widened again
  };
  // A read brings 168 samples, so every second one (1, 3, 5 and so on) sends. Switching at read 5
  // therefore finds the samples of read 4 waiting; switching at an even read would find none. Only
  // the turn to on needs a tolerance, as those samples were already rounded to float.
  for (const Case& c : {Case{"off", 0, 0, 0}, Case{"on", 0, 2 * kReads, 0},
                        Case{"turned off with samples waiting", 0, 5, 0},
                        Case{"turned on with samples waiting", 5, 2 * kReads, 1e-8}}) {
    SCOPED_TRACE(c.name);
    Rig doubles, floats;
    for (Rig* r : {&doubles, &floats}) r->filters->NotchFilters().SetParam(0, true, 3000, 50);
    FloatBlock got;
    for (size_t read = 0; read < 2 * kReads; ++read) {
      const bool on = read >= c.notchFrom && read < c.notchUntil;
      for (Rig* r : {&doubles, &floats}) r->filters->NotchFilters().SetEnable(on);
      const auto part = std::span(chunk).subspan((read % kReads) * 2 * kBlock, 2 * kBlock);
      doubles.Extract(part);
      floats.ftdi->Append(got, {}, part);
      EXPECT_EQ(floats.ftdi->Collected(), doubles.ftdi->Collected());
    }
    FloatBlock want;
    for (const Block& b : Drain(doubles.audio)) want.insert(want.end(), b.begin(), b.end());
    // Sixteen reads is an even number, so the last one empties the collection and all 2688 samples
    // are there to compare.
    ASSERT_EQ(got.size(), 2 * kReads * 168);
    ASSERT_EQ(want.size(), got.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::abs(got[i] - want[i])));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(Ftdi, FullOrAbsentQueuesDropWithoutWaiting) {
  const Bytes chunk = GoldenBytes("ftdi24_whole");
  logs::Capture cap;
  Rig rig;
  BlockQueue audio(1), spectrum(1);
  // Only the spectrum queue starts full, which shows that the audio queue still takes its block
  // when the other one cannot.
  ASSERT_TRUE(spectrum.TrySend(Block{}));
  rig.ftdi->Extract(&audio, &spectrum, {}, chunk);
  EXPECT_EQ(cap.Count("Ftdi: spectrumInput channel is full"), 1u);
  EXPECT_EQ(cap.Count("Ftdi: audioInput channel is full"), 0u);
  ASSERT_EQ(audio.Len(), 1u);
  rig.ftdi->Extract(&audio, &spectrum, {}, chunk);
  EXPECT_EQ(cap.Count("Ftdi: audioInput channel is full"), 1u);
  EXPECT_EQ(cap.Count("Ftdi: spectrumInput channel is full"), 2u);
  // Absent queues are passed over without a log line, so the count stays at the three from the two
  // calls before.
  rig.ftdi->Extract(nullptr, nullptr, {}, chunk);
  EXPECT_EQ(cap.Count("channel is full"), 3u);
  EXPECT_EQ(rig.ftdi->Collected(), 0u);  // dropped, not kept
  EXPECT_EQ(audio.TryRecv()->size(), 1344u);
}

TEST(Ftdi, SampleRateChoosesTheSampleWidth) {
  struct Case {
    double rateHz;
    bool mode16;
  };
  Rig rig;
  // One extractor goes through all the rates, switching back and forth between the widths, so a
  // width that stuck after the first change would show.
  for (const Case& c :
       {Case{1536000, true}, Case{39062.5, false}, Case{312500, false}, Case{1920000, true},
        Case{48000, false}, Case{768000, false}, Case{3072000, true}}) {
    SCOPED_TRACE(c.rateHz);
    rig.ftdi->SetSampleRate(c.rateHz);
    EXPECT_EQ(rig.ftdi->Mode16Bit(), c.mode16);
  }
  EXPECT_DEATH(rig.ftdi->SetSampleRate(44100), "invalid sample rate");
}

TEST(Ftdi, PreampFactorAndRefusal) {
  logs::Capture cap;
  Rig rig;
  rig.ftdi->SetPreampCoeff(20);
  EXPECT_DOUBLE_EQ(rig.ftdi->PreampFactor(), 10);
  // The refused value must leave the factor of 10 in place, which is why a factor other than the
  // initial 1 is set first.
  rig.ftdi->SetPreampCoeff(std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(rig.ftdi->PreampFactor(), 10);
  EXPECT_EQ(cap.Count("Ftdi:SetPreampCoeff:preamp NaN dB is not finite, keeping factor 10"), 1u);
  rig.ftdi->SetPreampCoeff(0);
  EXPECT_EQ(rig.ftdi->PreampFactor(), 1);
}

}  // namespace
}  // namespace vesk::device::extractors
