/*
 * Checks the logger, its level names and its flag value, the logger through what reaches a
 * capture. Each logger test makes its Capture first, since the logger is process-wide and the
 * Capture both redirects it and puts its former settings back. A probe type counts how often an
 * argument is formatted, which shows that a silenced message costs no formatting. The site limits
 * run on a clock moved by hand, so their counts do not depend on how fast the loops run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "kindrel/logs/capture.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::logs {
namespace {

int probeFormats = 0;
struct Probe {};
// Formatting a Probe argument calls this, so the counter tells whether a message was built at all.
std::string FormatValue(const Probe&) {
  ++probeFormats;
  return "probe";
}

TEST(Logger, LineHasTagLocalDateTimeAndOneLineEnd) {
  Capture capture(Level::DEBUG);
  Debugf("a %d", 1);
  Infof("b %s", "x");
  Warnf("c");
  // The line end given here must not lead to a second one; the search for an empty line below
  // would find it.
  logs::Errorf("d %v\n", common::Error("boom"));
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const char* tags[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  const char* messages[] = {"a 1", "b x", "c", "d boom"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::regex form(std::string("\\[") + tags[i] +
                    "\\] \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + messages[i]);
    EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
  }
  EXPECT_EQ(capture.Text().back(), '\n');
  EXPECT_EQ(capture.Text().find("\n\n"), std::string::npos);
}

TEST(Logger, OutsideTextStaysOnOneLineAndIsCut) {
  Capture capture(Level::DEBUG);
  // A serial from the cloud that would forge a line and colour the terminal.
  Warnf("BanHandler: device(%v) banned", "X\n[ERROR] 2026/01/01 00:00:00 forged\x1b[31m");
  Warnf("%v", std::string(5 << 20, 's'));
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(capture.Messages("BanHandler"),
            std::vector<std::string>{
                "BanHandler: device(X\\n[ERROR] 2026/01/01 00:00:00 forged\\x1b[31m) banned"});
  // The spare 64 bytes are for what surrounds the kept text: "[WARN] " with date and time takes
  // 27.
  EXPECT_LT(lines[1].size(), kMaxMessageBytes + 64);
  EXPECT_NE(lines[1].find("bytes cut"), std::string::npos);
}

TEST(Logger, LevelsAndState) {
  struct Case {
    const char* name;
    bool on;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"DEBUG", true, {"debug", "info", "warn", "error"}},
      {"INFO", true, {"info", "warn", "error"}},
      {"WARNING", true, {"warn", "error"}},
      {"ERROR", true, {"error"}},
      {"FATAL", true, {}},
      {"INFO", false, {}},
      // A name SetLevel does not know, as lower-case text that bypassed the flag value.
      {"info", true, {"debug", "info", "warn", "error"}},
      {"WARN", true, {"debug", "info", "warn", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.on ? " on" : " off"));
    // Made before SetLevel, so the case's level is undone when the capture ends; the INFO given
    // here is replaced at once.
    Capture capture(Level::INFO, c.on);
    SetLevel(c.name);
    Debugf("debug");
    Infof("info");
    Warnf("warn");
    Errorf("error");
    EXPECT_EQ(capture.Messages(), c.written);
  }
}

TEST(Logger, SwitchedOnLaterWritesOnlyLaterMessages) {
  Capture capture(Level::DEBUG, false);
  probeFormats = 0;
  Infof("before %v", Probe{});
  EXPECT_EQ(probeFormats, 0);  // nothing is formatted while off
  SetLogsState(true);
  SetLevel("INFO");
  // The logger is on by now, so this message is stopped by its level alone, again before
  // formatting.
  Debugf("below %v", Probe{});
  EXPECT_EQ(probeFormats, 0);
  Infof("after %v", Probe{});
  EXPECT_EQ(probeFormats, 1);
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"after probe"});
}

// The service's sites limit themselves as vesk's do; the count is a line of its own that names
// the place, since the service's lines carry none.
TEST(Logger, EverySiteWritesAFewDozenLinesAndThenTheirCount) {
  common::ManualClock clock;
  Capture capture(Level::DEBUG, true, clock);
  const SiteLimit onceASecond(common::Budget{1, std::chrono::seconds(1)});
  // Holds the number of the first loop's line; the two loops must stay directly below, one line
  // each.
  const int line = __LINE__ + 1;
  // The default budget lets 36 through, so 1000 - 36 = 964 are left out.
  for (int i = 0; i < 1000; ++i) Warnf("refused %d", i);
  for (int i = 0; i < 3; ++i) Std().Logf(Level::WARN, onceASecond, "once %d", i);
  EXPECT_EQ(capture.Count("refused"), 36u);
  EXPECT_EQ(capture.Count("once"), 1u);
  // Long enough to end both intervals, 1 s and 10 s.
  clock.Advance(std::chrono::seconds(10));
  const std::vector<std::string> counts = capture.Messages("left out");
  EXPECT_EQ(counts,
            (std::vector<std::string>{
                "logs_test.cpp:" + std::to_string(line + 1) + ": 2 more lines like this left out",
                "logs_test.cpp:" + std::to_string(line) + ": 964 more lines like this left out"}));
  // The 36 refusals, the single "once" line and the two counts, which carry the level of the lines
  // they stand for.
  EXPECT_EQ(capture.Count("[WARN]"), 36u + 1 + 2);
}

TEST(LogLevel, SetAcceptsTheFiveNamesInAnyCase) {
  struct Case {
    const char* text;
    const char* stored;  // nullptr: refused
  };
  const Case cases[] = {{"warning", "WARNING"}, {"Info", "INFO"},   {"DEBUG", "DEBUG"},
                        {"error", "ERROR"},     {"fatal", "FATAL"}, {"WARN", nullptr},
                        {"", nullptr},          {"trace", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a known name, so a refused text can be seen to leave it in place.
    LogLevel level("INFO");
    auto st = level.Set(c.text);
    if (c.stored == nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), std::string("invalid log level: ") + c.text +
                                          ", must be one of: INFO, DEBUG, ERROR, WARNING, FATAL");
      EXPECT_EQ(level.String(), "INFO");
    } else {
      ASSERT_TRUE(st);
      EXPECT_EQ(level.String(), c.stored);
    }
  }
  EXPECT_EQ(LogLevel().Type(), "string");
  EXPECT_EQ(GetLoggerOutput(), stdout);
}

}  // namespace
}  // namespace kindrel::logs
