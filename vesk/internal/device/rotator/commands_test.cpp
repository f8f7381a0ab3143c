/*
 * Checks the JSON envelopes built from Closed and NewMessage events, and the error lines logged
 * when a message cannot be embedded. A table of cases goes through CreateCommandJson with the log
 * captured around each; a second test repeats one bad message and compares the lines written with
 * those left out.
 */
#include "vesk/internal/device/rotator/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::rotator {
namespace {

TEST(CommandsTest, EnvelopesOfTheEvents) {
  struct Case {
    std::string name;
    std::string type, message;  // a NewMessage; empty type: a Closed with status message
    std::string want;
    size_t errorLines;
  };
  // Strings that hold a NUL give their length, as a plain literal would end there: the nine bytes
  // 1, NUL, {"x":2} would shrink to 1, which is valid JSON and would be embedded.
  const Case cases[] = {
      {"closed, link ended", "", "",
       R"({"event":"rotator_closed","data":{"status":""},"message":"","type":""})", 0},
      {"closed, dial error", "", "dial tcp 127.0.0.1:9: Connection refused",
       R"({"event":"rotator_closed","data":{"status":"dial tcp 127.0.0.1:9: Connection refused"},"message":"","type":""})",
       0},
      {"text object embedded, not quoted, white space dropped", "text",
       "{ \"az\" : 120.5,\n \"name\": \"a<b&c>\" }",
       R"({"event":"new_rotator_message","data":{"type":"text","message":{"az":120.5,"name":"a\u003cb\u0026c\u003e"}},"message":"","type":""})",
       0},
      {"binary that is JSON", "binary", "[1,2,null]",
       R"({"event":"new_rotator_message","data":{"type":"binary","message":[1,2,null]},"message":"","type":""})",
       0},
      {"binary that is not JSON", "binary", std::string("\x00\x01\x02", 3),
       R"({"event":"new_rotator_message","data":null,"message":"","type":""})", 1},
      {"text that is not JSON", "text", "az=120",
       R"({"event":"new_rotator_message","data":null,"message":"","type":""})", 1},
      {"a value, a NUL and more", "binary", std::string("1\0{\"x\":2}", 9),
       R"({"event":"new_rotator_message","data":null,"message":"","type":""})", 1},
      {"empty message", "text", "",
       R"({"event":"new_rotator_message","data":null,"message":"","type":""})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    std::string got;
    if (c.type.empty()) {
      Closed closed;
      closed.Status = c.message;
      got = cloudCommands::CreateCommandJson(closed);
    } else {
      NewMessage msg;
      msg.Type = c.type;
      msg.Message = c.message;
      got = cloudCommands::CreateCommandJson(msg);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cap.Count("[ERROR]"), c.errorLines);
    // Together with the count above, this shows that the marshal failure is the only error:
    // another one would make the first count 2 where 1 is wanted.
    EXPECT_EQ(cap.Count("Failed to marshal new_rotator_message: "), c.errorLines);
  }
}

// A rotator server that sends nothing but bad JSON: a few dozen lines, then their count.
TEST(CommandsTest, AFloodOfBadMessagesLeavesAFewLines) {
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  NewMessage msg;
  msg.Type = "text";
  msg.Message = "az=120";
  for (int i = 0; i < 50000; ++i) (void)cloudCommands::CreateCommandJson(msg);
  // The clock is not advanced during the loop, so all 50000 failures fall at one instant of it.
  clock.Advance(std::chrono::seconds(10));
  const auto site = cap.AtSiteOf("Failed to marshal new_rotator_message: ");
  EXPECT_EQ(site.written, 36u);
  // Every call is accounted for: 36 lines written and 49964 left out make 50000.
  EXPECT_EQ(site.written + site.leftOut, 50000u);
}

}  // namespace
}  // namespace vesk::device::rotator
