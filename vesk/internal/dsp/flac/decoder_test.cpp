/*
 * Checks the FLAC frame decoder against fixed byte strings, frames put together bit by bit, and
 * frames from libFLAC's own encoder. A case describes its header in a FrameSpec and writes its
 * subframes in a callback; frameOf joins the two and adds CRCs that match, so the decoder gets
 * past the checksums to the field under test. The refusal test expects exact messages and then
 * decodes a good frame with the same decoder, while the libFLAC test joins the decoded frames and
 * compares them with the PCM that went in.
 */
#include "vesk/internal/dsp/flac/decoder.hpp"

#include <gtest/gtest.h>

#include "common/format.hpp"
#include "vesk/internal/dsp/flac/bits.hpp"
#include "vesk/internal/dsp/flac/flac.hpp"
#include "vesk/internal/dsp/flac/libflac_peer.hpp"
#include "vesk/internal/dsp/flac/rice.hpp"
#include "vesk/internal/dsp/flac/test_signals.hpp"

namespace vesk::dsp::flac {
namespace {

using Bytes = std::vector<uint8_t>;

// The first six bytes are the header: 0x1A is block code 1 (192 samples) with rate code 10 (48
// kHz), 0x08 is one channel of 16 bits, and 0x07 is the CRC-8. A three-byte constant subframe and
// the CRC-16 follow, so bytes 9 and 10 are the checksum that the tests below damage.
const Bytes kMonoZeros = {0xFF, 0xF8, 0x1A, 0x08, 0x00, 0x07, 0x00, 0x00, 0x00, 0x17, 0xB4};
// Differs from the mono frame in the assignment nibble (0x18, two independent channels), in a
// second constant subframe and in both checksums.
const Bytes kStereoZeros = {0xFF, 0xF8, 0x1A, 0x18, 0x00, 0x50, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x8D, 0x56};

// A hand-written frame: header fields as given, the CRC-8 and CRC-16 computed, the body written
// by the case. Only the CRCs come from the code under test's neighbour; every field is laid out
// here from the frame tables.
struct FrameSpec {
  // The low bit chooses the blocking strategy: 0xF8 is fixed, where the coded number counts
  // frames, and 0xF9 is variable, where it counts samples.
  uint8_t sync1 = 0xF8;
  int blockCode = 1;  // 192
  int rateCode = 10;  // 48000
  // Values 0 to 7 mean that many channels plus one, so the default is mono; 8 to 10 are the stereo
  // difference forms.
  int assignment = 0;
  int sizeCode = 4;
  // Kept as raw coded bytes rather than an integer, so that a case can spell a number wrongly.
  Bytes number = {0x00};
  Bytes extra;  // block size and rate fields
};

// Nothing is checked here, so reserved codes go through as given. The defaults give 0xFF 0xF8 0x1A
// 0x08 0x00 and then the CRC-8, which covers everything before it.
Bytes headerOf(const FrameSpec& s) {
  Bytes h = {0xFF, s.sync1, static_cast<uint8_t>(s.blockCode << 4 | s.rateCode),
             static_cast<uint8_t>(s.assignment << 4 | s.sizeCode << 1)};
  h.insert(h.end(), s.number.begin(), s.number.end());
  h.insert(h.end(), s.extra.begin(), s.extra.end());
  h.push_back(Crc8(h));
  return h;
}

template <typename Body>
Bytes frameOf(const FrameSpec& s, Body body) {
  // The body may stop in the middle of a byte, so the writer is aligned before the CRC-16 is
  // taken. That checksum covers the header with its CRC-8 as well as the body.
  BitWriter w;
  for (uint8_t b : headerOf(s)) w.Write(b, 8);
  body(w);
  w.AlignAndFlush();
  Bytes f(w.Bytes().begin(), w.Bytes().end());
  uint16_t crc = Crc16(f);
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  return f;
}

// The zero byte is a clear padding bit, type 0 and no wasted bits. The width is 16 for a plain
// channel and 17 for a side channel.
void constantSubframe(BitWriter& w, int32_t v, int width) {
  w.Write(0x00, 8);
  w.WriteSigned(v, width);
}

// Overwrites the last two bytes instead of appending, so the caller must leave room for them; with
// fewer than two bytes the size subtraction would wrap.
Bytes withCrc16(Bytes f) {
  uint16_t crc = Crc16({f.data(), f.size() - 2});
  f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
  f[f.size() - 1] = static_cast<uint8_t>(crc);
  return f;
}

// Both frames go through one decoder, mono first, so the second result also shows that the channel
// count is taken anew from each frame. 384 is 192 samples for each of two channels.
TEST(FlacDecoder, DecodesTheReferenceFrames) {
  Decoder d;
  auto mono = d.Decode(kMonoZeros);
  ASSERT_TRUE(mono) << mono.error().Message();
  EXPECT_EQ(mono->samples, std::vector<int16_t>(192, 0));
  EXPECT_EQ(mono->sampleRate, 48000);
  EXPECT_EQ(mono->channels, 1);
  auto stereo = d.Decode(kStereoZeros);
  ASSERT_TRUE(stereo) << stereo.error().Message();
  EXPECT_EQ(stereo->samples, std::vector<int16_t>(384, 0));
  EXPECT_EQ(stereo->channels, 2);
}

TEST(FlacDecoder, RefusesMalformedFrames) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* message;
    // The sentinel the error must wrap. It is null for frames that are refused as unsupported
    // rather than damaged, such as 24-bit samples or three channels; there only the message is
    // compared.
    const common::Error* is;
  };
  // Byte 10 is the low and byte 9 the high half of the CRC-16, so both halves are shown to count.
  Bytes badCrc16 = kMonoZeros;
  badCrc16[10] ^= 1;
  Bytes badCrc16b = kMonoZeros;
  badCrc16b[9] ^= 0x80;
  Bytes badCrc8 = kMonoZeros;
  // Changes the rate code from 10 to 9 without touching either checksum. The expected message
  // names the header CRC, so the header has to be judged before the frame CRC.
  badCrc8[2] = 0x19;
  // Six header bytes and two more that withCrc16 overwrites. With both checksums right, the
  // missing subframe is the only thing left to refuse.
  Bytes onlyHeader = {0xFF, 0xF8, 0x1A, 0x08, 0x00, 0x07, 0x00, 0x00};
  onlyHeader = withCrc16(onlyHeader);

  FrameSpec bigNumber;
  // After the 0xFE lead come six continuation bytes of 6 bits each; 0x82 gives 2 << 30. A frame
  // number has at most 31 bits, and the acceptance test below takes the same bytes under variable
  // blocking.
  bigNumber.number = {0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80};  // 2^31
  FrameSpec overlong;
  overlong.number = {0xC0, 0x85};  // 5 in two bytes
  FrameSpec badContinuation;
  // 0xC2 announces one continuation byte, but 0x05 lacks the leading bits 10.
  badContinuation.number = {0xC2, 0x05};
  FrameSpec threeChannels;
  threeChannels.assignment = 2;
  FrameSpec reservedAssign;
  reservedAssign.assignment = 11;
  FrameSpec rateZero;
  rateZero.rateCode = 0;
  FrameSpec rate15;
  rate15.rateCode = 15;
  FrameSpec huge;
  // Code 15 stands for 32768 samples, which the format allows but this decoder's limit does not.
  huge.blockCode = 15;
  FrameSpec bs0;
  bs0.blockCode = 0;
  FrameSpec bits24;
  bits24.sizeCode = 6;
  FrameSpec kHz0;
  // Code 12 takes the rate in kHz from one extra byte, so a zero byte there asks for 0 Hz.
  kHz0.rateCode = 12;
  kHz0.extra = {0};
  FrameSpec n200;  // block size 200 in an 8-bit field
  n200.blockCode = 6;
  n200.extra = {199};
  FrameSpec midSide;
  midSide.assignment = kAssignMidSide;
  FrameSpec leftSide;
  leftSide.assignment = kAssignLeftSide;

  auto cases = std::vector<Case>{
      {"5 bytes", Bytes(kMonoZeros.begin(), kMonoZeros.begin() + 5),
       "frame header: truncated frame", &ErrTruncated},
      {"header then crc only", onlyHeader, "frame header: truncated frame", &ErrTruncated},
      {"frame crc", badCrc16, "corrupt frame: frame crc mismatch", &ErrCorrupt},
      {"frame crc high byte", badCrc16b, "corrupt frame: frame crc mismatch", &ErrCorrupt},
      {"header crc", badCrc8, "frame header: corrupt frame: header crc mismatch", &ErrCorrupt},
      {"sync", Bytes{0xFF, 0xFA, 0x1A, 0x08, 0x00, 0x07, 0x00, 0x00},
       "frame header: corrupt frame: bad sync code", &ErrCorrupt},
      {"reserved bit", Bytes{0xFF, 0xF8, 0x1A, 0x09, 0x00, 0x07, 0x00, 0x00},
       "frame header: corrupt frame: reserved bit is set", &ErrCorrupt},
      {"24 bit", frameOf(bits24, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: unsupported sample size code 6, only 16 bit is accepted", nullptr},
      {"frame number 2^31 fixed blocking",
       frameOf(bigNumber, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: corrupt frame: frame number too large", &ErrCorrupt},
      {"overlong number", frameOf(overlong, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: corrupt frame: overlong coded number", &ErrCorrupt},
      {"bad continuation",
       frameOf(badContinuation, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: corrupt frame: bad coded number", &ErrCorrupt},
      {"reserved block size", frameOf(bs0, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: corrupt frame: reserved block size code", &ErrCorrupt},
      {"32768 samples", frameOf(huge, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: block size 32768 exceeds 16384", nullptr},
      {"rate from streaminfo", frameOf(rateZero, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: sample rate is left to STREAMINFO, which a bare frame does not have",
       nullptr},
      {"rate code 15", frameOf(rate15, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: corrupt frame: invalid sample rate code", &ErrCorrupt},
      {"zero rate", frameOf(kHz0, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: corrupt frame: zero sample rate", &ErrCorrupt},
      {"three channels", frameOf(threeChannels, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: unsupported channel count 3", nullptr},
      {"reserved assignment",
       frameOf(reservedAssign, [](BitWriter& w) { constantSubframe(w, 0, 16); }),
       "frame header: corrupt frame: reserved channel assignment", &ErrCorrupt},
      {"padding bit",
       frameOf({},
               [](BitWriter& w) {
                 // Only the top bit is wrong: type and value would otherwise form a constant
                 // subframe.
                 w.Write(0x80, 8);
                 w.Write(0, 16);
               }),
       "subframe 0: corrupt frame: subframe padding bit is set", &ErrCorrupt},
      {"reserved type",
       frameOf({},
               [](BitWriter& w) {
                 // The type field sits above the wasted-bits flag, hence the shift by one.
                 w.Write(2 << 1, 8);
                 w.Write(0, 16);
               }),
       "subframe 0: corrupt frame: reserved subframe type 2", &ErrCorrupt},
      {"wasted bits 16",
       frameOf({},
               [](BitWriter& w) {
                 // The flag is followed by a unary count: 15 zeros and a one mean 16 wasted bits,
                 // which would leave no bits of a 16-bit sample.
                 w.Write(1, 8);
                 w.WriteZeros(15);
                 w.Write(1, 1);
               }),
       "subframe 0: corrupt frame: wasted bits 16", &ErrCorrupt},
      {"verbatim cut short",
       frameOf({},
               [](BitWriter& w) {
                 // A verbatim subframe of 192 samples needs 192 * 16 = 3072 bits, and only 32
                 // follow.
                 w.Write(1 << 1, 8);
                 w.Write(0, 32);
               }),
       "subframe 0: truncated frame", &ErrTruncated},
      {"trailing data",
       frameOf({},
               [](BitWriter& w) {
                 // The constant subframe ends on a byte boundary, so even a zero byte after it is
                 // more than padding.
                 constantSubframe(w, 0, 16);
                 w.Write(0, 8);
               }),
       "corrupt frame: data after the last subframe", &ErrCorrupt},
      {"nonzero padding",
       frameOf({},
               [](BitWriter& w) {
                 // The subframe ends on a byte boundary, so the bits 001 and the five zeros of the
                 // alignment form one more byte, 0x20.
                 constantSubframe(w, 0, 16);
                 w.Write(1, 3);
               }),
       "corrupt frame: data after the last subframe", &ErrCorrupt},
      {"partition order 4 over 200",
       frameOf(n200,
               [](BitWriter& w) {
                 w.Write(8 << 1, 8);  // fixed, order 0
                 w.Write(0, 2);
                 // Order 4 asks for 16 partitions, and 200 / 16 is not a whole number.
                 w.Write(4, 4);
               }),
       "subframe 0: corrupt frame: inconsistent residual partitions", &ErrCorrupt},
      {"reserved residual method",
       frameOf({},
               [](BitWriter& w) {
                 w.Write(8 << 1, 8);
                 // Methods 0 and 1 are the 4-bit and 5-bit Rice parameter forms; 2 is the first
                 // reserved value.
                 w.Write(2, 2);
               }),
       "subframe 0: corrupt frame: reserved residual coding method", &ErrCorrupt},
      {"invalid precision",
       frameOf({},
               [](BitWriter& w) {
                 // Type 32 is a linear predictor of order 1, so one warm-up sample comes before
                 // the precision. The field holds the precision minus one, and its top value 15 is
                 // not allowed.
                 w.Write(32 << 1, 8);
                 w.Write(0, 16);
                 w.Write(15, 4);
               }),
       "subframe 0: corrupt frame: invalid coefficient precision", &ErrCorrupt},
      {"negative shift",
       frameOf({},
               [](BitWriter& w) {
                 w.Write(32 << 1, 8);
                 w.Write(0, 16);
                 w.Write(11, 4);
                 // The shift is a signed 5-bit field, so 0x1F reads as -1; the 11 before it is a
                 // valid precision of 12.
                 w.Write(0x1F, 5);
               }),
       "subframe 0: corrupt frame: negative coefficient shift", &ErrCorrupt},
      {"residual quotient too large",
       frameOf({},
               [](BitWriter& w) {
                 w.Write(8 << 1, 8);
                 w.Write(0, 2);
                 w.Write(0, 4);
                 // 14 is the largest 4-bit parameter that is not the escape code, so it reaches
                 // the limit with the shortest run of zeros: 262144 << 14 is exactly 2^32.
                 w.Write(14, 4);
                 w.WriteZeros(262144);  // (2^32 - 1) >> 14 is 262143
                 w.Write(1, 1);
               }),
       "subframe 0: corrupt frame: residual out of range", &ErrCorrupt},
      {"fixed rebuild leaves 16 bits",
       frameOf({},
               [](BitWriter& w) {
                 w.Write(9 << 1, 8);  // fixed order 1: warm-up 32767, then +1
                 w.WriteSigned(32767, 16);
                 w.Write(0, 2);
                 w.Write(0, 4);
                 // The escape code stores residuals raw, here 2 bits wide. One residual of 1 and
                 // 190 zeros make the 191 that follow a single warm-up sample, and the first
                 // rebuilt sample is 32767 + 1 = 32768.
                 w.Write(kEscapeParam, 4);
                 w.Write(2, 5);
                 w.WriteSigned(1, 2);
                 for (int i = 2; i < 192; ++i) w.WriteSigned(0, 2);
               }),
       "subframe 0: corrupt frame: sample out of range", &ErrCorrupt},
      {"mid side beyond 16 bits",
       frameOf(midSide,
               [](BitWriter& w) {
                 // Each subframe is valid by itself, since 40000 fits the 17-bit side channel. The
                 // failure shows only when left and right are rebuilt, so the message names no
                 // subframe.
                 constantSubframe(w, 20000, 16);  // mid
                 constantSubframe(w, 40000, 17);  // side: left 40000, right 0
               }),
       "corrupt frame: sample out of 16 bit range", &ErrCorrupt},
      {"left side beyond 16 bits",
       frameOf(leftSide,
               [](BitWriter& w) {
                 constantSubframe(w, -32768, 16);
                 constantSubframe(w, 1, 17);  // right = -32769
               }),
       "corrupt frame: sample out of 16 bit range", &ErrCorrupt},
  };
  // One decoder serves the whole table, so anything a refused frame leaves behind would show in
  // the good frame decoded after each case.
  Decoder d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.Decode(c.frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    if (c.is != nullptr) {
      EXPECT_TRUE(common::Is(r.error(), *c.is));
    }
    // Still usable afterwards.
    ASSERT_TRUE(d.Decode(kMonoZeros));
  }
}

TEST(FlacDecoder, AcceptsWhatTheFormatAllows) {
  FrameSpec variable;
  variable.sync1 = 0xF9;
  variable.number = {0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80};  // 2^31, variable blocking
  FrameSpec sixBytes;
  // 0x84 adds 4 << 24 = 67108864, one more than a five-byte code can hold, so six bytes are the
  // shortest form and the number is not overlong.
  sixBytes.number = {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80};  // 2^28 in six bytes
  FrameSpec tensOfHz;
  tensOfHz.rateCode = 14;
  // 0x113A is 4410; code 14 counts in units of 10 Hz.
  tensOfHz.extra = {0x11, 0x3A};  // 4410 * 10
  FrameSpec sideRight;
  sideRight.assignment = kAssignSideRight;
  sideRight.blockCode = 6;
  sideRight.extra = {15};  // 16 samples
  struct Case {
    const char* name;
    Bytes frame;
    int rate;
    // Compared as a prefix of the interleaved samples, so a stereo case lists left before right.
    std::vector<int16_t> first;  // leading samples expected
  } cases[] = {
      {"7-byte number, variable",
       frameOf(variable, [](BitWriter& w) { constantSubframe(w, 5, 16); }),
       48000,
       {5, 5}},
      {"6-byte number",
       frameOf(sixBytes, [](BitWriter& w) { constantSubframe(w, -3, 16); }),
       48000,
       {-3}},
      {"rate in tens of Hz",
       frameOf(tensOfHz, [](BitWriter& w) { constantSubframe(w, 1, 16); }),
       44100,
       {1}},
      {"side first, then right",
       frameOf(sideRight,
               [](BitWriter& w) {
                 // The side is left minus right, -32768 - 32767 = -65535, close to the lowest
                 // 17-bit value. The decoder gets left back as right plus side.
                 constantSubframe(w, -65535, 17);  // side: left -32768, right 32767
                 constantSubframe(w, 32767, 16);
               }),
       48000,
       {-32768, 32767}},
      {"wasted bits and 5-bit parameters",
       frameOf({},
               [](BitWriter& w) {
                 w.Write((8 << 1) | 1, 8);  // fixed order 0, wasted flag
                 w.Write(1, 1);             // k = 1
                 w.Write(1, 2);             // 5-bit Rice parameters
                 w.Write(0, 4);
                 // 16 does not fit a 4-bit parameter, so the frame is readable only if the wider
                 // parameter form is honoured.
                 w.Write(16, 5);
                 // Folding turns 300 into 600, which is below 2^16, so the quotient is 0. The
                 // decoder unfolds it to 300 and shifts back the one wasted bit, which gives 600.
                 for (int i = 0; i < 192; ++i) w.WriteRice(static_cast<uint32_t>(2 * 300), 16);
               }),
       48000,
       {600, 600}},
  };
  Decoder d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.Decode(c.frame);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->sampleRate, c.rate);
    EXPECT_EQ(std::vector<int16_t>(r->samples.begin(),
                                   r->samples.begin() + static_cast<long>(c.first.size())),
              c.first);
  }
}

// Frames from libFLAC's own encoder, with the stream marker and metadata left out.
TEST(FlacDecoder, DecodesLibFlacFrames) {
  // Lengths that are not a multiple of the block end in a short frame: 2000 = 3 * 576 + 272 leaves
  // a last block of 272 samples.
  struct Stream {
    unsigned rate;
    unsigned block;
    size_t samples;
  } streams[] = {
      {48000, 16, 16 * 300},  // frame numbers past 127 and 255: two-byte codes
      {48000, 192, 192 * 20},    {44100, 1152, 1152 * 3}, {12000, 576, 2000},
      {11025, 4608, 4608 + 100}, {48000, 16384, 16384},   {8000, 480, 480 * 4},
  };
  Decoder d;
  for (const Stream& s : streams) {
    for (unsigned channels : {1u, 2u}) {
      auto pcm = testsig::ToPcm(testsig::SpeechLike(s.samples, s.rate, s.block),
                                static_cast<int>(channels));
      for (unsigned level : {0u, 3u, 5u, 8u}) {
        SCOPED_TRACE(common::Sprintf("rate %d block %d channels %d level %d", s.rate, s.block,
                                     channels, level));
        peer::PeerEncoder enc({s.rate, channels, level, s.block, level == 8});
        auto frames = enc.Encode(pcm);
        ASSERT_TRUE(frames);
        std::vector<int16_t> got;
        for (const Bytes& f : *frames) {
          auto r = d.Decode(f);
          ASSERT_TRUE(r) << r.error().Message();
          EXPECT_EQ(r->sampleRate, static_cast<int>(s.rate));
          EXPECT_EQ(r->channels, static_cast<int>(channels));
          // Frames are joined in order and compared at the end, so a lost, short or swapped frame
          // fails as surely as a wrong sample.
          got.insert(got.end(), r->samples.begin(), r->samples.end());
        }
        ASSERT_EQ(got, pcm);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::dsp::flac
