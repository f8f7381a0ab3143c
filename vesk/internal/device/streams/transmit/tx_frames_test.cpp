/*
 * Checks the transmit frame buffer through its public methods: counter order and gap filling,
 * refused frames, the read threshold, the size bound, rate raising and the decoding of each codec.
 * Each test builds its own buffer, sets a format before writing, and compares the samples read or
 * the state reported. PCM input is built by hand so that the expected samples can be computed
 * directly, while real Opus and FLAC packets come from encoders run in the test.
 */
#include "vesk/internal/device/streams/transmit/tx_frames.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "vesk/internal/dsp/flac/libflac_peer.hpp"

namespace vesk::device::streams::transmit {
namespace {

using dsp::audioformat::Codec;
using dsp::audioformat::Format;
using Bytes = std::vector<uint8_t>;
using C = std::complex<double>;

Format pcm(int64_t rate, int64_t channels) {
  Format f;
  f.Codec = Codec::Pcm;
  f.SampleRate = rate;
  f.Channels = channels;
  return f;
}

// Little-endian 16-bit samples, written by hand.
Bytes le16(const std::vector<int16_t>& s) {
  Bytes out;
  for (int16_t v : s) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return out;
}

// A 10 ms mono frame at 48000 Hz whose every sample is v.
Bytes constantFrame(int16_t v, size_t n = 480) { return le16(std::vector<int16_t>(n, v)); }

// Needs a threshold that the buffered samples already meet: while Read is still waiting it takes
// nothing, so this loop would not end. A rest of under 480 samples stays in the buffer.
std::vector<C> readAll(txFrames& f) {
  std::vector<C> out;
  while (f.Buffered() >= kTxBlockSamples) {
    const TxBlock b = f.Read();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST(TxFrames, OrdersFramesAndFillsGapsWithSilence) {
  txFrames f = newTxFrames();
  f.SetFormat(pcm(48000, 1));
  for (uint32_t c : {0u, 1u, 2u})
    ASSERT_TRUE(f.Write(c, constantFrame(static_cast<int16_t>(1000 * (c + 1)))));
  EXPECT_EQ(f.Buffered(), 3 * 480u);
  // 3 is expected, so 5 is 2 ahead: two silent frames go in before this one, giving six frames in
  // all.
  ASSERT_TRUE(f.Write(5, constantFrame(6000)));  // 3 and 4 missing
  EXPECT_EQ(f.Lost(), 2u);
  EXPECT_EQ(f.Expected(), 6u);
  const std::vector<C> got = readAll(f);
  ASSERT_EQ(got.size(), 6 * 480u);
  const double want[] = {1000, 2000, 3000, 0, 0, 6000};
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    for (size_t i = 0; i < 480; ++i) {
      ASSERT_EQ(got[k * 480 + i], C(want[k] / 32767, want[k] / 32767));
    }
  }
  EXPECT_EQ(f.Underruns(), 0u);
}

// The limit is 100 frames of 10 ms and is inclusive both ways: 12 against 112 is -100 and is
// refused as old, 100 against 300 is -200 and starts a new numbering, 112 against 12 is 100 and is
// filled.
TEST(TxFrames, LateDuplicateAndFarFrames) {
  struct Case {
    const char* name;
    Format format;
    uint32_t expected;  // set by a first frame at expected - 1
    uint32_t counter;
    bool accepted;
    uint64_t lost, breaks;
    uint32_t expectedAfter;
    std::string error;
  } cases[] = {
      {"late", pcm(48000, 1), 12, 10, false, 0, 0, 12, "frame 10 is older than expected 12"},
      {"duplicate", pcm(48000, 1), 12, 11, false, 0, 0, 12, "frame 11 is older than expected 12"},
      {"one second back", pcm(48000, 1), 112, 12, false, 0, 0, 112,
       "frame 12 is older than expected 112"},
      {"far back is a fresh start", pcm(48000, 1), 300, 100, true, 0, 1, 101, ""},
      {"far ahead", pcm(48000, 1), 12, 5000, true, 0, 1, 5001, ""},
      {"one second ahead is filled", pcm(48000, 1), 12, 112, true, 100, 0, 113, ""},
      {"past the 32-bit wrap", pcm(48000, 1), 0xFFFFFFFF, 1, true, 2, 0, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    txFrames f = newTxFrames();
    f.SetFormat(c.format);
    // The first frame is taken at whatever counter it has. In the wrap case that is 0xFFFFFFFE,
    // and counter 1 then leaves 0xFFFFFFFF and 0 to fill.
    ASSERT_TRUE(f.Write(c.expected - 1, constantFrame(100)));
    const size_t before = f.Buffered();
    auto st = f.Write(c.counter, constantFrame(200));
    EXPECT_EQ(st.has_value(), c.accepted);
    if (!st) {
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_TRUE(common::Is(st.error(), ErrOldFrame));
      EXPECT_EQ(f.Buffered(), before);  // a refused frame changes nothing
    } else {
      EXPECT_EQ(f.Buffered(), before + 480 * (c.lost + 1));
    }
    EXPECT_EQ(f.Lost(), c.lost);
    EXPECT_EQ(f.Breaks(), c.breaks);
    EXPECT_EQ(f.Expected(), c.expectedAfter);
  }
}

TEST(TxFrames, LargestGapIsOneSecondOfFlacBlocks) {
  // 50 ms blocks: at most 20 frames are filled, each 50 ms of zeros (2400 samples at 48000 Hz).
  auto flac = [] {
    Format f;
    f.Codec = Codec::Flac;
    f.SampleRate = 48000;
    f.Channels = 1;
    f.FlacBlockMs = 50;
    return f;
  };
  // Gives one 50 ms block whatever the payload, so no real FLAC is needed; one byte will do, as
  // Write refuses an empty payload.
  struct fixed final : flacFrameDecoder {
    common::Result<dsp::flac::DecodedFrame> Decode(std::span<const uint8_t>) override {
      return dsp::flac::DecodedFrame{std::vector<int16_t>(2400, 5), 48000, 1};
    }
  };
  auto saved = newFlacDecoder;
  // Has to be in place before SetFormat, which is where the decoder is made. The variable is
  // global, so the saved function goes back at the end for the tests that follow.
  newFlacDecoder = [] { return std::make_unique<fixed>(); };
  for (uint32_t gap : {20u, 21u}) {
    SCOPED_TRACE(gap);
    txFrames f = newTxFrames();
    f.SetFormat(flac());
    ASSERT_TRUE(f.Write(0, Bytes{1}));
    // 1 is expected, so the difference is gap itself: 20 fills 20 blocks and leaves 22 x 2400 =
    // 52800 samples, while 21 is over 1000 / 50 and leaves the two real blocks.
    ASSERT_TRUE(f.Write(1 + gap, Bytes{1}));
    EXPECT_EQ(f.Lost(), gap == 20 ? 20u : 0u);
    EXPECT_EQ(f.Breaks(), gap == 20 ? 0u : 1u);
    EXPECT_EQ(f.Buffered(), 2400u * (gap == 20 ? 22 : 2));
  }
  newFlacDecoder = saved;
}

// A PCM payload must be a multiple of 2 bytes per channel: 6 % 4 = 2 and 3 % 2 = 1 are both
// refused.
TEST(TxFrames, RefusedFrames) {
  struct Case {
    const char* name;
    Format format;
    Bytes payload;
    std::string error;
  } cases[] = {
      {"empty", pcm(48000, 1), {}, "empty frame"},
      {"pcm stereo of 6 bytes", pcm(48000, 2), Bytes(6, 0), "pcm frame of 6 bytes for 2 channels"},
      {"pcm mono of 3 bytes", pcm(48000, 1), Bytes(3, 0), "pcm frame of 3 bytes for 1 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    txFrames f = newTxFrames();
    f.SetFormat(c.format);
    auto st = f.Write(0, c.payload);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(f.Started());
    EXPECT_EQ(f.Buffered(), 0u);
  }
}

// Write fills the gap before it decodes and moves the counter on after, so a failure between the
// two keeps one and not the other.
TEST(TxFrames, DecodeErrorKeepsTheSilenceButNotTheCounter) {
  txFrames f = newTxFrames();
  f.SetFormat(pcm(48000, 1));
  ASSERT_TRUE(f.Write(0, constantFrame(1)));
  ASSERT_FALSE(f.Write(3, Bytes(3, 0)));  // frames 1 and 2 filled, then the frame fails
  EXPECT_EQ(f.Lost(), 2u);
  EXPECT_EQ(f.Buffered(), 3 * 480u);
  EXPECT_EQ(f.Expected(), 1u);
  // Measured against the same expected frame again: the gap is filled a second time.
  ASSERT_TRUE(f.Write(3, constantFrame(1)));
  EXPECT_EQ(f.Lost(), 4u);
  EXPECT_EQ(f.Buffered(), 6 * 480u);
  EXPECT_EQ(f.Expected(), 4u);
}

TEST(TxFrames, PcmStereoPairsLeftAndRight) {
  txFrames f = newTxFrames();
  f.SetFormat(pcm(48000, 2));
  // Left runs upwards from 0 and right from -32767, so swapped or doubled channels could not pass.
  std::vector<int16_t> s;
  for (int i = 0; i < 480; ++i) {
    s.push_back(static_cast<int16_t>(i));
    s.push_back(static_cast<int16_t>(-32767 + i));
  }
  ASSERT_TRUE(f.Write(0, le16(s)));
  const TxBlock b = f.Read();
  for (size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(b[i], C(i / 32767.0, (-32767.0 + i) / 32767.0)) << i;
  }
}

TEST(TxFrames, ReadWaitsForTheThresholdThenUnderruns) {
  txFrames f = newTxFrames();
  f.SetFormat(pcm(48000, 1));
  f.SetThresholdMS(150);  // 7200 samples
  ASSERT_TRUE(f.Write(0, constantFrame(100, 7199)));
  TxBlock b = f.Read();
  EXPECT_FALSE(f.Ready());
  EXPECT_EQ(b[0], C());
  EXPECT_EQ(f.Buffered(), 7199u);
  ASSERT_TRUE(f.Write(1, constantFrame(100, 1)));
  b = f.Read();
  EXPECT_TRUE(f.Ready());
  EXPECT_EQ(b[479], C(100 / 32767.0, 100 / 32767.0));
  EXPECT_EQ(f.Buffered(), 6720u);
  while (f.Buffered() >= 480) (void)f.Read();
  // 6720 is 14 blocks exactly, so the loop above empties the buffer and this frame holds 100
  // samples, too few for a block.
  ASSERT_TRUE(f.Write(2, constantFrame(100, 100 - f.Buffered())));
  EXPECT_EQ(f.Buffered(), 100u);
  b = f.Read();
  EXPECT_TRUE(f.Ready());
  EXPECT_EQ(f.Underruns(), 1u);
  EXPECT_EQ(b[0], C());
  EXPECT_EQ(f.Buffered(), 100u);
  // Below 480 samples the threshold is one block; a new threshold waits again.
  f.SetThresholdMS(-5);
  EXPECT_FALSE(f.Ready());
  ASSERT_TRUE(f.Write(3, constantFrame(100, 380)));
  (void)f.Read();
  EXPECT_TRUE(f.Ready());
  EXPECT_EQ(f.Buffered(), 0u);
}

// Each frame is 10 ms at its own rate, and the factor brings it to 480 samples: 80 x 6 at 8000 Hz,
// 240 x 2 at 24000 Hz.
TEST(TxFrames, LowRatesAreRaisedTo48000) {
  for (int64_t rate : {8000, 12000, 16000, 24000, 48000}) {
    SCOPED_TRACE(rate);
    txFrames f = newTxFrames();
    f.SetFormat(pcm(rate, 1));
    const size_t n = static_cast<size_t>(rate / 100);  // 10 ms
    for (uint32_t c = 0; c < 4; ++c) ASSERT_TRUE(f.Write(c, constantFrame(16384, n)));
    EXPECT_EQ(f.Buffered(), 4 * 480u);
    const std::vector<C> got = readAll(f);
    // A constant settles to itself once the interpolator's history is full (65 inputs).
    for (size_t i = got.size() - 480; i < got.size(); ++i) {
      // A tolerance is needed here, as the filter's gain on a constant need not be exactly 1. At
      // 8000 Hz the last block follows 240 inputs, well over the 65 needed.
      ASSERT_NEAR(got[i].real(), 16384 / 32767.0, 1e-3) << i;
      ASSERT_NEAR(got[i].imag(), 16384 / 32767.0, 1e-3) << i;
    }
  }
}

TEST(TxFrames, ClearAndSetFormatStartAfresh) {
  auto run = [](txFrames& f) {
    for (uint32_t c = 7; c < 10; ++c) {
      std::vector<int16_t> s(160);
      for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(9000 * std::sin(0.3 * (i + c * 160)));
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
      // one.
      EXPECT_TRUE(f.Write(c, le16(s)));
    }
    return readAll(f);
  };
  txFrames fresh = newTxFrames();
  fresh.SetFormat(pcm(16000, 1));
  const std::vector<C> want = run(fresh);
  txFrames used = newTxFrames();
  used.SetFormat(pcm(16000, 1));
  // A loud constant frame fills the interpolator's history, so any of it left after Clear or
  // SetFormat would show in the first samples of run.
  ASSERT_TRUE(used.Write(1000, constantFrame(30000, 160)));
  used.Clear();
  EXPECT_FALSE(used.Started());
  EXPECT_EQ(used.Buffered(), 0u);
  EXPECT_EQ(run(used), want);  // no gap filled, no history left
  EXPECT_EQ(used.Lost(), 0u);
  ASSERT_TRUE(used.Write(1000, constantFrame(30000, 160)));
  used.SetFormat(pcm(16000, 1));
  EXPECT_EQ(run(used), want);
}

TEST(TxFrames, BufferIsBoundedBeyondTheThreshold) {
  txFrames f = newTxFrames();
  f.SetFormat(pcm(48000, 1));
  f.SetThresholdMS(150);
  // 300 x 480 = 144000 samples go in and 103200 may stay, so 40800 are dropped, which is 85 whole
  // frames. Each frame's samples hold its own number, so the first one read tells where it came
  // from.
  for (uint32_t c = 0; c < 300; ++c)
    ASSERT_TRUE(f.Write(c, constantFrame(static_cast<int16_t>(c))));
  EXPECT_EQ(f.Buffered(), 7200 + kTxMaxExtraSamples);
  EXPECT_EQ(f.Dropped(), 300 * 480 - 7200 - kTxMaxExtraSamples);
  // The oldest were dropped: reading starts with frame 300 - 215 = 85.
  EXPECT_EQ(f.Read()[0], C(85 / 32767.0, 85 / 32767.0));
}

// Opus packets of a two-tone signal from libopus itself, and libopus's own decoding of them.
struct opusStream {
  std::vector<Bytes> packets;
  std::vector<float> decoded;  // interleaved
};

// Both libopus objects carry state from packet to packet, so the reference samples hold just for
// packets decoded in this order from the first. n counts samples per channel, 480 for 10 ms at
// 48000 Hz.
opusStream opusPackets(int rate, int channels, int frames, int frameMs = 10) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &err);
  OpusDecoder* dec = opus_decoder_create(rate, channels, &err);
  opusStream s;
  const int n = rate * frameMs / 1000;
  for (int k = 0; k < frames; ++k) {
    std::vector<int16_t> pcm(static_cast<size_t>(n * channels));
    for (int i = 0; i < n; ++i) {
      // Time runs on across frames, so the tones have no jump at a frame edge.
      const double t = static_cast<double>(k * n + i) / rate;
      for (int ch = 0; ch < channels; ++ch) {
        pcm[static_cast<size_t>(i * channels + ch)] =
            static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * (440 + 300 * ch) * t));
      }
    }
    Bytes out(1500);
    const int len =
        opus_encode(enc, pcm.data(), n, out.data(), static_cast<opus_int32>(out.size()));
    out.resize(static_cast<size_t>(len));
    std::vector<float> d(static_cast<size_t>(n * channels));
    EXPECT_EQ(opus_decode_float(dec, out.data(), len, d.data(), n, 0), n);
    s.decoded.insert(s.decoded.end(), d.begin(), d.end());
    s.packets.push_back(std::move(out));
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  return s;
}

// 60 ms packets fill the decode buffer to its end: it has room for six 10 ms frames. The counter
// goes up by one per packet whatever its length, so no gap arises.
TEST(TxFrames, OpusFramesDecodeAsLibopusDecodesThem) {
  for (int channels : {1, 2}) {
    for (int frameMs : {10, 20, 60}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(frameMs) + " ms");
      const opusStream s = opusPackets(48000, channels, 6, frameMs);
      txFrames f = newTxFrames();
      Format opus;
      opus.SampleRate = 48000;
      opus.Channels = channels;
      f.SetFormat(opus);
      for (size_t k = 0; k < s.packets.size(); ++k) {
        ASSERT_TRUE(f.Write(static_cast<uint32_t>(k), s.packets[k]));
      }
      const std::vector<C> got = readAll(f);
      const size_t c = static_cast<size_t>(channels);
      ASSERT_EQ(got.size(), s.decoded.size() / c);
      for (size_t i = 0; i < got.size(); ++i) {
        // Equality is exact, as both sides decode the same packets in the same order with libopus
        // and the factor is 1.
        ASSERT_EQ(got[i], C(s.decoded[c * i], s.decoded[c * i + c - 1])) << i;
      }
    }
  }
}

TEST(TxFrames, OpusAtALowerRateAndBadOpusInput) {
  const opusStream s = opusPackets(24000, 2, 3);
  txFrames f = newTxFrames();
  Format opus;
  opus.SampleRate = 24000;
  opus.Channels = 2;
  f.SetFormat(opus);
  for (size_t k = 0; k < s.packets.size(); ++k) {
    ASSERT_TRUE(f.Write(static_cast<uint32_t>(k), s.packets[k]));
  }
  EXPECT_EQ(f.Buffered(), 3 * 480u);
  auto st = f.Write(3, Bytes{0xFF, 0xFF, 0xFF});  // not an Opus packet
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("opus frame: ", 0), 0u) << st.error().Message();

  opus.SampleRate = 44100;  // libopus refuses the rate: no decoder
  f.SetFormat(opus);
  st = f.Write(0, s.packets[0]);
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrNoOpusDecoder));
  EXPECT_EQ(st.error().Message(), "no opus decoder");
}

std::vector<int16_t> tone(size_t n, int channels) {
  std::vector<int16_t> pcm(n * static_cast<size_t>(channels));
  for (size_t i = 0; i < n; ++i) {
    for (int ch = 0; ch < channels; ++ch) {
      // The second channel has twice the frequency and an offset of 50, so the two differ already
      // at the first sample, 0 against 50.
      pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)] = static_cast<int16_t>(
          12000 * std::sin(0.01 * static_cast<double>(i) * (ch + 1)) + ch * 50);
    }
  }
  return pcm;
}

TEST(TxFrames, FlacFramesFromLibflac) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const std::vector<int16_t> pcm = tone(3 * 2400, channels);
    // Blocks of 2400 samples are 50 ms at 48000 Hz, matching FlacBlockMs below, and 7200 samples
    // make three of them.
    dsp::flac::peer::PeerEncoder enc({48000, static_cast<unsigned>(channels), 5, 2400, false});
    auto frames = enc.Encode(pcm);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 3u);
    txFrames f = newTxFrames();
    Format flac;
    flac.Codec = Codec::Flac;
    flac.SampleRate = 48000;
    flac.Channels = channels;
    flac.FlacBlockMs = 50;
    f.SetFormat(flac);
    for (size_t k = 0; k < frames->size(); ++k) {
      ASSERT_TRUE(f.Write(static_cast<uint32_t>(k), (*frames)[k]));
    }
    const std::vector<C> got = readAll(f);
    const size_t c = static_cast<size_t>(channels);
    ASSERT_EQ(got.size(), 3 * 2400u);
    for (size_t i = 0; i < got.size(); ++i) {
      // FLAC is lossless, so the input itself is the reference.
      ASSERT_EQ(got[i], C(pcm[c * i] / 32767.0, pcm[c * i + c - 1] / 32767.0)) << i;
    }
  }
}

TEST(TxFrames, FlacFramesThatDoNotFitTheFormat) {
  dsp::flac::peer::PeerEncoder enc({16000, 1, 5, 800, false});
  auto frames = enc.Encode(tone(800, 1));
  ASSERT_TRUE(frames);
  txFrames f = newTxFrames();
  Format flac;
  flac.Codec = Codec::Flac;
  flac.SampleRate = 48000;
  flac.Channels = 2;
  f.SetFormat(flac);
  auto st = f.Write(0, frames->at(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "flac frame 16000 Hz 1 channels, want 48000 Hz 2");
  Bytes broken = frames->at(0);
  broken.back() ^= 0x55;  // the frame's CRC-16 no longer matches
  st = f.Write(0, broken);
  ASSERT_FALSE(st);
  // The colon tells a decoder failure from the format mismatch above, whose message goes on with
  // numbers.
  EXPECT_EQ(st.error().Message().rfind("flac frame: ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(common::Is(st.error(), dsp::flac::ErrCorrupt) ||
              common::Is(st.error(), dsp::flac::ErrTruncated));
  EXPECT_FALSE(f.Started());
}

TEST(TxFrames, UnnamedCodecDecodesToNothing) {
  txFrames f = newTxFrames();
  Format odd;
  odd.Codec = static_cast<Codec>(9);
  f.SetFormat(odd);
  // No decoder exists for this codec, yet the frame is accepted: the counter moves on to 5 and
  // zero samples are pushed.
  ASSERT_TRUE(f.Write(4, Bytes{1, 2, 3}));
  EXPECT_TRUE(f.Started());
  EXPECT_EQ(f.Expected(), 5u);
  EXPECT_EQ(f.Buffered(), 0u);
}

}  // namespace
}  // namespace vesk::device::streams::transmit
