/*
 * Pins the JSON exchanged with the cloud in both directions. Outgoing commands are built, encoded
 * and compared as whole strings, so field order, escaping and omitted fields all count. Incoming
 * text is decoded into the envelope or a start record, with cases for absent, null and wrongly
 * typed fields. The tests share no state.
 */
#include "kindrel/internal/client/cloud/commands/commands.hpp"

#include <gtest/gtest.h>

namespace kindrel::client::cloud::commands {
namespace {

TEST(Commands, OutgoingMessagesMatchTheirBytes) {
  models::Location minsk{"BY", "Minsk", 53.9, 27.5667};
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"empty list", CreateCommandJson(DeviceList({}, std::nullopt)),
       R"({"event":"device-list","data":{"devices":[]}})"},
      {"invalid location is left out",
       CreateCommandJson(DeviceList({}, models::Location{"BY", "", 1, 2})),
       R"({"event":"device-list","data":{"devices":[]}})"},
      {"devices and location",
       CreateCommandJson(DeviceList(
           {{"ZRN01234", "192.168.1.20", "50001", true}, {"QZR02001", "", "", false}}, minsk)),
       R"({"event":"device-list","data":{"devices":[{"serial":"ZRN01234","ip":"192.168.1.20",)"
       R"("port":"50001","isBusy":true},{"serial":"QZR02001","ip":"","port":"","isBusy":false}],)"
       R"("location":{"country_code":"BY","city":"Minsk","latitude":53.9,"longitude":27.5667}}})"},
      {"start rejected", CreateCommandJson(StartRejected("ZRN0<1>")),
       R"({"event":"start-rejected","data":{"serial":"ZRN0\u003c1\u003e","status":"error",)"
       R"("code":"DEVICE_BLOCKED","message":"Device is banned by remote server."}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(kPing.size(), 19u);
}

TEST(Commands, StartDecodingAndSharing) {
  struct Case {
    const char* name;
    const char* data;
    bool sharing;
  };
  // Sharing needs mode, token and options all present and not null. Only presence counts: empty
  // texts, an empty options object and tx set to false still share.
  const Case cases[] = {
      {"own start", R"({"deviceId":"ZRN1","url":"wss://r/x","iceServers":[]})", false},
      {"mode without token",
       R"({"deviceId":"ZRN1","mode":"MULTIPLE","token":null,"options":{"tx":true}})", false},
      {"options null", R"({"mode":"MULTIPLE","token":"t","options":null})", false},
      {"shared", R"({"mode":"MULTIPLE","token":"t","options":{"tx":false}})", true},
      {"shared with empty texts", R"({"mode":"","token":"","options":{}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = common::json::Decode<Start>(c.data);
    ASSERT_TRUE(start) << start.error().Message();
    EXPECT_EQ(start->IsSharing(), c.sharing);
  }
  // The unknown key "extra" must not make the decode fail.
  auto full = common::json::Decode<Start>(
      R"({"deviceId":"ZRN1","url":"wss://relay/s","iceServers":[{"host":"turn.x","port":3478,)"
      R"("username":"u","password":"p","type":"turn"}],"extra":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->DeviceId, "ZRN1");
  EXPECT_EQ(full->Url, "wss://relay/s");
  ASSERT_TRUE(full->IceServers);
  EXPECT_EQ(full->IceServers->at(0), (IceServer{"turn.x", 3478, "u", "p", "turn"}));
  // One wrongly typed field deep in a list fails the whole record.
  EXPECT_FALSE(common::json::Decode<Start>(R"({"iceServers":[{"port":"x"}]})"));
}

TEST(Commands, EnvelopeKeepsDataAsItsText) {
  // The space inside data checks that the text is kept verbatim and not encoded again.
  auto cmd = DecodeEnvelope(R"({"event":"device-blocked","data": {"serial" : "A"}})");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->event, "device-blocked");
  EXPECT_EQ(cmd->data.Text(), R"({"serial" : "A"})");
  // An explicit null counts as data with the text "null"; only a missing key leaves data unset.
  auto null = DecodeEnvelope(R"({"event":"start-connection","data":null})");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->data.Text(), "null");
  auto missing = DecodeEnvelope(R"({"event":"pong"})");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->data.IsSet());
  // Valid JSON that is not an object fails just like broken text, and so does an event that is not
  // a string.
  for (const char* bad : {"[1,2]", "not json", R"({"event":5})", "\"x\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeEnvelope(bad));
  }
}

TEST(Commands, NewErrorIsAnErrorBody) {
  auto text = common::json::Encode(NewError("DEVICE_BLOCKED", "m"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"status":"error","code":"DEVICE_BLOCKED","message":"m"})");
}

}  // namespace
}  // namespace kindrel::client::cloud::commands
