/*
 * Pins down the defaults, the order in which Validate checks the fields, the frame arithmetic and
 * the codec names. The validation test runs a table of formats and looks at each error twice, once
 * through its FieldError payload and once through its message text. The parsing test does the same
 * for the payload of rejected names.
 */
#include "vesk/internal/dsp/audioformat/format.hpp"

#include <gtest/gtest.h>

namespace vesk::dsp::audioformat {
namespace {

// The block length and level default to valid values, so a case that leaves them out can fail only
// on its codec, rate or channels. The braces fill Format by position, so the arguments must keep
// the order of its fields.
Format with(Codec codec, int64_t rate, int64_t channels, int64_t blockMs = 50, int64_t level = 5) {
  return Format{codec, rate, channels, blockMs, level};
}

TEST(Format, DefaultIsOpus48kAnyChannels) {
  const Format f = Default();
  EXPECT_EQ(f.Codec, Codec::Opus);
  EXPECT_EQ(f.SampleRate, 48000);
  EXPECT_EQ(f.Channels, 0);
  EXPECT_EQ(f.FlacBlockMs, 50);
  EXPECT_EQ(f.FlacLevel, 5);
  EXPECT_TRUE(f.IsDefault());
  EXPECT_TRUE(f.Validate().has_value());
  // 10 ms at 48000 Hz: 10 * 48000 / 1000 = 480.
  EXPECT_EQ(f.FrameSamples(), 480);
  EXPECT_EQ(f.FrameDuration(), std::chrono::milliseconds(10));
  EXPECT_EQ(f.BytesPerSample(), 4);
  Format g = f;
  g.FlacBlockMs = 20;
  g.FlacLevel = 0;
  EXPECT_TRUE(g.IsDefault());  // the FLAC fields are not compared
  g.Channels = 2;
  EXPECT_FALSE(g.IsDefault());
}

TEST(Format, ValidateReportsTheFirstBadField) {
  struct Case {
    const char* name;
    Format format;
    const char* field;  // nullptr: valid
    int64_t value;
  };
  // Rows with several bad fields fix the order of the checks: codec 9 is reported ahead of the
  // rate 44100, and the rate 1 ahead of 5 channels, block 0 and level 99. The limits are tried on
  // both sides, such as blocks of 9 and 10 ms, and the Opus rows show that the FLAC settings are
  // checked for it as well.
  const Case cases[] = {
      {"codec 0", with(Codec{0}, 48000, 1), "codec", 0},
      {"codec 4", with(Codec{4}, 48000, 1), "codec", 4},
      {"opus 0 channels", with(Codec::Opus, 48000, 0), nullptr, 0},
      {"flac 0 channels", with(Codec::Flac, 48000, 0), "channels", 0},
      {"pcm 0 channels", with(Codec::Pcm, 8000, 0), "channels", 0},
      {"3 channels", with(Codec::Pcm, 8000, 3), "channels", 3},
      {"-1 channels", with(Codec::Opus, 8000, -1), "channels", -1},
      {"44100", with(Codec::Pcm, 44100, 1), "sample_rate", 44100},
      {"every rate", with(Codec::Pcm, 12000, 2), nullptr, 0},
      {"block 10", with(Codec::Flac, 16000, 1, 10), nullptr, 0},
      {"block 200", with(Codec::Flac, 16000, 1, 200), nullptr, 0},
      {"block 9", with(Codec::Flac, 16000, 1, 9), "flac_block_ms", 9},
      {"block 201 opus", with(Codec::Opus, 16000, 1, 201), "flac_block_ms", 201},
      {"block -5", with(Codec::Flac, 16000, 1, -5), "flac_block_ms", -5},
      {"level 0", with(Codec::Flac, 24000, 1, 20, 0), nullptr, 0},
      {"level 8", with(Codec::Flac, 24000, 1, 20, 8), nullptr, 0},
      {"level 9", with(Codec::Flac, 24000, 1, 20, 9), "flac_level", 9},
      {"level -1 opus", with(Codec::Opus, 24000, 1, 20, -1), "flac_level", -1},
      {"several bad", with(Codec{9}, 44100, 5, 0, 99), "codec", 9},
      {"rate and level bad", with(Codec::Pcm, 1, 5, 0, 99), "sample_rate", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = c.format.Validate();
    if (!c.field) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    // An assertion rather than an expectation, because st.error() below needs a failed status; a
    // failure here ends the whole test, leaving the later rows untried.
    ASSERT_FALSE(st.has_value());
    const FieldError* fe = common::As<FieldError>(st.error());
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->Field, c.field);
    EXPECT_EQ(fe->Value, c.value);
    EXPECT_EQ(fe->Warning(), std::string(c.field) + "_out_of_range");
    EXPECT_EQ(st.error().Message(),
              std::string(c.field) + " " + std::to_string(c.value) + " out of range");
  }
}

TEST(Format, FrameSamplesAndBytes) {
  EXPECT_EQ(with(Codec::Flac, 16000, 1, 20).FrameSamples(), 320);
  EXPECT_EQ(with(Codec::Flac, 16000, 1, 20).FrameDuration(), std::chrono::milliseconds(20));
  // The block length of 20 is ignored outside FLAC: the frame stays at 10 ms and gives 80 samples,
  // where 20 ms would give 160.
  EXPECT_EQ(with(Codec::Opus, 8000, 1, 20).FrameSamples(), 80);
  EXPECT_EQ(with(Codec::Pcm, 8000, 1, 20).FrameSamples(), 80);
  EXPECT_EQ(with(Codec::Pcm, 8000, 1).BytesPerSample(), 2);
  EXPECT_EQ(with(Codec::Flac, 8000, 1).BytesPerSample(), 2);
  EXPECT_EQ(with(Codec{7}, 8000, 1).BytesPerSample(), 2);
}

TEST(Codec, NamesAndParsing) {
  EXPECT_EQ(String(Codec::Opus), "opus");
  EXPECT_EQ(String(Codec::Flac), "flac");
  EXPECT_EQ(String(Codec::Pcm), "pcm");
  EXPECT_EQ(String(Codec{0}), "codec(0)");
  EXPECT_EQ(String(Codec{4}), "codec(4)");
  EXPECT_EQ(ParseCodec("pcm").value(), Codec::Pcm);
  EXPECT_EQ(ParseCodec("opus").value(), Codec::Opus);
  // Near misses that an exact comparison must refuse: other case, a trailing space, no text at
  // all, and a longer word that begins with a valid name.
  for (const char* bad : {"Opus", "opus ", "", "pcm16", "FLAC"}) {
    SCOPED_TRACE(bad);
    const auto r = ParseCodec(bad);
    ASSERT_FALSE(r.has_value());
    const FieldError* fe = common::As<FieldError>(r.error());
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->Field, "codec");
    EXPECT_EQ(fe->Value, 0);
  }
}

}  // namespace
}  // namespace vesk::dsp::audioformat
