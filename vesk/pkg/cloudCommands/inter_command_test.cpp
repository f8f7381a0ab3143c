/*
 * Checks the JSON envelope around commands in both directions: the bytes CreateCommandJson writes,
 * what decoding into InterCommand keeps, and what MayBeEnvelope and StateSetting conclude from a
 * raw message. The tests walk small tables or lists of inputs and put the current one into
 * SCOPED_TRACE, so a failure tells which input it was. The encoding tests feed a FakeEvent in and
 * count log lines with a logs::Capture made anew for each input, so no count carries over to the
 * next.
 */
#include "vesk/pkg/cloudCommands/inter_command.hpp"

#include <gtest/gtest.h>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::cloudCommands {
namespace {

// Returns the event name and data text it was built with. Unset data and empty data are different
// inputs: std::nullopt is written as null, while an empty string is refused as invalid JSON.
class FakeEvent final : public Transmitted {
 public:
  FakeEvent(std::string event, std::optional<std::string> data)
      : event_(std::move(event)), data_(std::move(data)) {}
  std::string Event() const override { return event_; }
  std::optional<std::string> GetJson() const override { return data_; }

 private:
  std::string event_;
  std::optional<std::string> data_;
};

// The output has a fixed key order and is compared byte for byte. Data is compacted as text, not
// parsed into numbers and printed again, so 1.50 and 1e3 come out unchanged.
TEST(CreateCommandJson, WritesTheFourKeysCompactWithDataVerbatim) {
  struct Case {
    const char* name;
    std::string event;
    std::optional<std::string> data;
    std::string want;
  };
  // In the second row the doubled backslashes make JSON escapes inside the string, so they and the
  // blank before them stay, while the blanks and the real newline between tokens go.
  const Case cases[] = {
      {"object", "rotator_closed", "{\"status\":\"\"}",
       R"({"event":"rotator_closed","data":{"status":""},"message":"","type":""})"},
      {"white space outside strings removed", "sdp",
       "{ \"sdp\" : \"v=0 \\r\\n\",\n \"n\": [1, 2] }",
       R"({"event":"sdp","data":{"sdp":"v=0 \r\n","n":[1,2]},"message":"","type":""})"},
      {"number kept as written", "p2p_stats", "[1.50, 1e3]",
       R"({"event":"p2p_stats","data":[1.50,1e3],"message":"","type":""})"},
      {"no data", "echo", std::nullopt, R"({"event":"echo","data":null,"message":"","type":""})"},
      {"html characters escaped", "x<&>", "\"<a&b>\"",
       R"({"event":"x\u003c\u0026\u003e","data":"\u003ca\u0026b\u003e","message":"","type":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    EXPECT_EQ(CreateCommandJson(FakeEvent(c.event, c.data)), c.want);
    EXPECT_EQ(cap.Count("[ERROR]"), 0u);
  }
}

TEST(CreateCommandJson, InvalidOrEmptyDataGivesNoBytesAndOneErrorLine) {
  // The last input holds two complete values: a valid first value is not enough, as nothing but
  // white space may follow it. The loop variable is a std::string, so the empty input reaches the
  // encoder as set data of length zero.
  for (std::string data : {"{\"a\":", "not json", "", "{} {}"}) {
    SCOPED_TRACE(data);
    logs::Capture cap;
    EXPECT_EQ(CreateCommandJson(FakeEvent("rotator_closed", data)), "");
    EXPECT_EQ(cap.Count("[ERROR]"), 1u);
    EXPECT_EQ(cap.Count("Error marsahl intercmd "), 1u);
  }
}

// Data is held as source text, including inner blanks and the form 48000.0, so a later reader can
// decode it into its own type.
TEST(InterCommand, ReadsDataAsItsExactTextNullAsTextAndMissingAsUnset) {
  struct Case {
    const char* name;
    std::string json;
    std::string event;
    bool dataSet;
    std::string data;
  };
  const Case cases[] = {
      {"raw kept exactly",
       R"({"event":"audio_format","data":{ "codec" : "opus",  "rate":48000.0 }})", "audio_format",
       true, R"({ "codec" : "opus",  "rate":48000.0 })"},
      {"null is the text null", R"({"event":"echo","data":null})", "echo", true, "null"},
      {"missing stays unset", R"({"event":"echo"})", "echo", false, ""},
      {"keys without regard to case", R"({"EVENT":"ping","Data":7})", "ping", true, "7"},
      {"exact match preferred", R"({"Event":"wrong","event":"right"})", "right", false, ""},
      {"unknown keys ignored", R"({"event":"e","extra":{"x":1},"type":"t"})", "e", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = common::json::Decode<InterCommand>(c.json);
    // Must be an ASSERT: the lines below dereference cmd, which holds no value after a failed
    // decode.
    ASSERT_TRUE(cmd) << cmd.error().Message();
    EXPECT_EQ(cmd->event, c.event);
    // IsSet tells a null from a missing key: data given as null is set with the four-character
    // text null, while a missing key is unset and its text is empty.
    EXPECT_EQ(cmd->data.IsSet(), c.dataSet);
    EXPECT_EQ(cmd->data.Text(), c.data);
  }
}

// The answer depends on the first character after the white space, not on valid JSON: the broken
// object passes too, so a caller still has to handle a failed decode.
TEST(MayBeEnvelope, OnlyAnObjectAfterWhiteSpace) {
  struct Case {
    const char* name;
    std::string message;
    bool may;
  };
  // The audio frame is built with an explicit length of 4 because its second byte is NUL, which
  // would otherwise end the string after one byte. JSON counts blank, tab, carriage return and
  // line feed as white space, hence the false for a vertical tab.
  const Case cases[] = {
      {"object", R"({"event":"start"})", true},
      {"white space first", " \t\r\n{}", true},
      {"broken object", "{not json", true},
      {"audio frame", std::string("\x02\x00\x00\x03", 4) + std::string(30, '\0'), false},
      {"array", "[1,2,3,4,5,6,7,8,9]", false},
      {"string", R"("{")", false},
      {"empty", "", false},
      {"white space only", "  \n", false},
      {"vertical tab is no JSON white space", "\v{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayBeEnvelope(c.message), c.may);
  }
}

// The result names which setting a command changes, not its new value: start and stop both give
// "run", and osc for receiver 2 gives "osc 2", apart from the same command for another receiver.
TEST(StateSetting, TheCommandsOfAStateNameItTheOthersNone) {
  struct Case {
    std::string message;
    std::optional<std::string> setting;
  };
  // The refused rows mark the limits: receivers 16 and -1 are out of range, and "0" is a string,
  // not a number. Event names are matched with regard to case, so Start yields nothing, although
  // the keys of an InterCommand are not.
  const Case cases[] = {
      {R"({"event":"start"})", "run"},
      {R"({"event":"stop","data":null})", "run"},
      {R"({"event":"tx_enable","data":{"enabled":false}})", "tx_enable"},
      {R"({"event":"tx_frequency","data":{"value":7050000}})", "tx_frequency"},
      {R"({"event":"osc","data":{"receiver":2,"value":7050000}})", "osc 2"},
      {R"({"event":"modulation","data":{"state":4,"receiver":0}})", "modulation 0"},
      // A receiver beyond any device's, or none, is a command like any other.
      {R"({"event":"osc","data":{"receiver":16,"value":1}})", std::nullopt},
      {R"({"event":"osc","data":{"receiver":-1,"value":1}})", std::nullopt},
      {R"({"event":"osc","data":{"value":1}})", std::nullopt},
      {R"({"event":"osc","data":{"receiver":"0"}})", std::nullopt},
      {R"({"event":"lpf","data":{"state":1}})", std::nullopt},
      {R"({"event":"Start"})", std::nullopt},
      {"{not json", std::nullopt},
      {std::string("\x02\x00", 2) + std::string(30, '\0'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    EXPECT_EQ(StateSetting(c.message), c.setting);
  }
}

// A known key with a value of the wrong type fails the whole decode, unlike an unknown key, which
// is skipped. The last two inputs are an array at the top level and an object cut short.
TEST(InterCommand, WrongTypesAreErrors) {
  for (const char* json : {R"({"event":5})", R"({"message":true})", R"(["event"])", "{"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(common::json::Decode<InterCommand>(json));
  }
}

}  // namespace
}  // namespace vesk::cloudCommands
