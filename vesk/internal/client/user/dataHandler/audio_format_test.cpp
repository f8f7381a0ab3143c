/*
 * Runs the audio format commands through the same command path as a session, against a fixture
 * with two receivers, a transmitter and a recording connection. Each test checks two things
 * together: the exact JSON written back and the format the streams hold afterwards. The expected
 * replies come from a literal template and not from the production event type, so a renamed or
 * reordered field shows up as a failure. The last test covers commands that fail outright, as
 * opposed to those answered with a warning.
 */
#include "vesk/internal/client/user/dataHandler/audio_format.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/format.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"

namespace vesk::client::user::dataHandler {
namespace {

namespace af = dsp::audioformat;
using testing::Fixture;
using testing::RunCommand;

// The event for format f on receiver r, written out by hand.
std::string event(int r, std::string_view codec, int rate, int channels, int blockMs, int level,
                  std::string_view warning = "") {
  // The warning key appears only when there is a warning, matching the OmitEmpty field of the
  // event.
  std::string w = warning.empty() ? "" : common::Sprintf(R"(,"warning":"%s")", warning);
  return common::Sprintf(
      R"({"event":"audio_format","data":{"receiver":%d,"codec":"%s","sample_rate":%d,"channels":%d,"bits":16,"flac_block_ms":%d,"flac_level":%d%s}})",
      r, codec, rate, channels, blockMs, level, w);
}

// Covers accepted and refused values of all three commands. A refused command still succeeds as a
// command: its reply carries the unchanged format and the name of the offending field.
TEST(AudioFormat, EditsValidatesAndAnswers) {
  // The format every case starts from: as the replies show, opus at 48000 Hz with 0 channels, 50
  // ms blocks and level 5.
  const af::Format opus = af::Default();
  const af::Format flacStereo{af::Codec::Flac, 48000, 2, 50, 5};
  struct Case {
    std::string name, data, reply;
    af::Format want;  // of the Rx and SubRX of receiver 0 and the transmitter afterwards
  };
  // The cases sit on both sides of the limits: block lengths 10 and 200 pass while 5 and 250 are
  // refused, and levels 0 and 8 pass while -1 and 9 are refused. Codec names are case-sensitive,
  // so "FLAC" is refused. A channel count of 0 is valid for opus but not for flac.
  const Case cases[] = {
      {"audio_format", R"({"receiver":0,"codec":"flac","sample_rate":48000,"channels":2})",
       event(0, "flac", 48000, 2, 50, 5), flacStereo},
      {"audio_format", R"({"receiver":0,"codec":"FLAC","sample_rate":48000,"channels":2})",
       event(0, "opus", 48000, 0, 50, 5, "codec_out_of_range"), opus},
      {"audio_format", R"({"receiver":0,"codec":"","sample_rate":48000,"channels":1})",
       event(0, "opus", 48000, 0, 50, 5, "codec_out_of_range"), opus},
      {"audio_format", R"({"receiver":0,"codec":"pcm","sample_rate":44100,"channels":1})",
       event(0, "opus", 48000, 0, 50, 5, "sample_rate_out_of_range"), opus},
      {"audio_format", R"({"receiver":0,"codec":"pcm","sample_rate":-8000,"channels":1})",
       event(0, "opus", 48000, 0, 50, 5, "sample_rate_out_of_range"), opus},
      {"audio_format", R"({"receiver":0,"codec":"flac","sample_rate":8000,"channels":0})",
       event(0, "opus", 48000, 0, 50, 5, "channels_out_of_range"), opus},
      {"audio_format", R"({"receiver":0,"codec":"pcm","sample_rate":8000,"channels":-1})",
       event(0, "opus", 48000, 0, 50, 5, "channels_out_of_range"), opus},
      {"audio_format",
       R"({"receiver":0,"codec":"opus","sample_rate":24000,"channels":0})",
       event(0, "opus", 24000, 0, 50, 5),
       {af::Codec::Opus, 24000, 0, 50, 5}},
      {"audio_format",
       R"({"receiver":0,"codec":"pcm","sample_rate":8000,"channels":1})",
       event(0, "pcm", 8000, 1, 50, 5),
       {af::Codec::Pcm, 8000, 1, 50, 5}},
      {"audio_flac_block", R"({"receiver":0,"value":5})",
       event(0, "opus", 48000, 0, 50, 5, "flac_block_ms_out_of_range"), opus},
      {"audio_flac_block", R"({"receiver":0,"value":250})",
       event(0, "opus", 48000, 0, 50, 5, "flac_block_ms_out_of_range"), opus},
      {"audio_flac_block", R"({"receiver":0,"value":-2147483648})",
       event(0, "opus", 48000, 0, 50, 5, "flac_block_ms_out_of_range"), opus},
      {"audio_flac_block",
       R"({"receiver":0,"value":10})",
       event(0, "opus", 48000, 0, 10, 5),
       {af::Codec::Opus, 48000, 0, 10, 5}},
      {"audio_flac_block",
       R"({"receiver":0,"value":200})",
       event(0, "opus", 48000, 0, 200, 5),
       {af::Codec::Opus, 48000, 0, 200, 5}},
      {"audio_flac_level", R"({"receiver":0,"value":9})",
       event(0, "opus", 48000, 0, 50, 5, "flac_level_out_of_range"), opus},
      {"audio_flac_level", R"({"receiver":0,"value":-1})",
       event(0, "opus", 48000, 0, 50, 5, "flac_level_out_of_range"), opus},
      {"audio_flac_level",
       R"({"receiver":0,"value":0})",
       event(0, "opus", 48000, 0, 50, 0),
       {af::Codec::Opus, 48000, 0, 50, 0}},
      {"audio_flac_level",
       R"({"receiver":0,"value":8})",
       event(0, "opus", 48000, 0, 50, 8),
       {af::Codec::Opus, 48000, 0, 50, 8}},
  };
  // One fixture serves all cases, so each iteration has to undo what the one before it left
  // behind.
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data);
    device::streams::receive::ResetAudioFormats(*f.storage);
    // The transmitter is set back separately from the streams in the storage; otherwise an
    // accepted case would leak its format into the next comparison.
    f.tx->SetAudioFormat(opus);
    // Dropping earlier writes lets the check below demand exactly one reply for this command.
    f.conn.Clear();
    ASSERT_TRUE(RunCommand(f, c.name, c.data));
    auto w = f.conn.Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].kind, client::MessageType::Text);
    EXPECT_EQ(w[0].data, c.reply);
    // The main receiver, the sub-receiver and the transmitter must agree, both when the edit is
    // applied and when it is refused.
    EXPECT_EQ(f.channels[0].rx->AudioFormat(), c.want);
    EXPECT_EQ(f.channels[0].subRx->AudioFormat(), c.want);
    EXPECT_EQ(f.tx->AudioFormat(), c.want);
    // Receiver 1 must keep the default whatever receiver 0 is told.
    EXPECT_EQ(f.channels[1].rx->AudioFormat(), opus);
  }
}

// The counterpart of the table above, which addresses receiver 0 alone: a change to receiver 1
// reaches its main and sub-receiver but neither the transmitter nor receiver 0.
TEST(AudioFormat, TheTransmitterFollowsReceiverZeroOnly) {
  Fixture f;
  ASSERT_TRUE(RunCommand(f, "audio_format",
                         R"({"receiver":1,"codec":"pcm","sample_rate":16000,"channels":1})"));
  // The command sets only codec, rate and channels; 50 and 5 are the default block length and
  // level carried over.
  const af::Format pcm{af::Codec::Pcm, 16000, 1, 50, 5};
  EXPECT_EQ(f.channels[1].rx->AudioFormat(), pcm);
  EXPECT_EQ(f.channels[1].subRx->AudioFormat(), pcm);
  EXPECT_EQ(f.tx->AudioFormat(), af::Default());
  EXPECT_EQ(f.channels[0].rx->AudioFormat(), af::Default());
  EXPECT_EQ(f.conn.Writes().at(0).data, event(1, "pcm", 16000, 1, 50, 5));
}

// A format with a codec number that has no name, as a stream could report it.
TEST(AudioFormat, UnnamedCodecIsShownByNumber) {
  Fixture f;
  // Set directly on the stream, since no command could bring in a codec that has no name.
  const af::Format odd{static_cast<af::Codec>(0), 48000, 1, 50, 5};
  f.channels[0].rx->SetAudioFormat(odd);
  // Level 3 is itself valid, but the whole format is validated after the edit, so the unnamed
  // codec refuses it and the warning names the codec instead of the level.
  ASSERT_TRUE(RunCommand(f, "audio_flac_level", R"({"receiver":0,"value":3})"));
  EXPECT_EQ(f.conn.Writes().at(0).data,
            event(0, "codec(0)", 48000, 1, 50, 5, "codec_out_of_range"));
  // The refusal keeps even an invalid format in place, and the transmitter, also a target of
  // receiver 0, is not touched.
  EXPECT_EQ(f.channels[0].rx->AudioFormat(), odd);
  EXPECT_EQ(f.tx->AudioFormat(), af::Default());
  f.conn.Clear();
  // Naming a valid codec replaces the bad one before validation, so this command gets the receiver
  // out of that state.
  ASSERT_TRUE(RunCommand(f, "audio_format",
                         R"({"receiver":0,"codec":"pcm","sample_rate":48000,"channels":1})"));
  EXPECT_EQ(f.conn.Writes().at(0).data, event(0, "pcm", 48000, 1, 50, 5));
}

// Input that cannot be decoded or addressed fails the command before the format code runs, so
// there is neither a reply nor a change.
TEST(AudioFormat, BadInputAndAFailedReply) {
  struct Case {
    std::string name, data, want;
  };
  // With two receivers, -1 and 2 lie just outside the range. The expected texts are prefixes,
  // because the decoder's own wording follows "unmarshal data: ".
  const Case cases[] = {
      {"audio_format", R"({"receiver":-1,"codec":"pcm"})", "address: receiver -1, device has 2"},
      {"audio_format", R"({"receiver":2,"codec":"pcm"})", "address: receiver 2, device has 2"},
      {"audio_format", R"({"codec":"pcm"})", "address: missing receiver"},
      {"audio_format", R"({"receiver":0,"sample_rate":99999999999})", "unmarshal data: "},
      {"audio_flac_block", R"({"receiver":0,"value":1e3})", "unmarshal data: "},
      {"audio_flac_level", R"({"receiver":0,"value":"5"})", "unmarshal data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data);
    // A new fixture for each case keeps the check for no writes independent of the others.
    Fixture f;
    auto st = RunCommand(f, c.name, c.data);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    EXPECT_TRUE(f.conn.Writes().empty());
    EXPECT_EQ(f.channels[0].rx->AudioFormat(), af::Default());
  }
  // The format is in force before the reply is written.
  Fixture f;
  // Only the reply fails here: the command returns the write error, yet level 2 stays in force.
  f.conn.FailNextWrites(1);
  auto st = RunCommand(f, "audio_flac_level", R"({"receiver":0,"value":2})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write audio_format: broken pipe");
  EXPECT_EQ(f.channels[0].rx->AudioFormat().FlacLevel, 2);
}

}  // namespace
}  // namespace vesk::client::user::dataHandler
