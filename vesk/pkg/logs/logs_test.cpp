#include <gtest/gtest.h>

#include <thread>

#include "common/captured_text.hpp"
#include "vesk/pkg/logs/buffer.hpp"
#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/logs/level.hpp"
#include "vesk/pkg/logs/limited.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::logs {
namespace {

using namespace std::chrono_literals;

std::string Unsent(Buffer& b) {
  common::CapturedText w;
  EXPECT_TRUE(b.WriteTo(w));
  return w.Text();
}

TEST(Level, NamesAndParsing) {
  EXPECT_EQ(LevelName(Level::WARN), "WARN");
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "LEVEL(7)");
  EXPECT_EQ(LevelName(static_cast<Level>(-1)), "LEVEL(-1)");
  EXPECT_EQ(*ParseLevel("wArN"), Level::WARN);
  EXPECT_EQ(*ParseLevel("debug"), Level::DEBUG);
  auto bad = ParseLevel(" INFO");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown log level \" INFO\"");
}

TEST(Logger, LineFormatLevelsAndCallerPosition) {
  common::CapturedText out;
  // 2026-03-01 09:15:02.0479 local time: milliseconds are cut, not rounded.
  std::tm tm{};
  tm.tm_year = 126, tm.tm_mon = 2, tm.tm_mday = 1, tm.tm_hour = 9, tm.tm_min = 15, tm.tm_sec = 2;
  tm.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 47900us;
  Logger logger(
      Level::INFO, [at] { return at; }, &out);
  logger.Logf(Level::DEBUG, "hidden %d", 1);
  const int line = __LINE__ + 1;
  logger.Logf(Level::WARN, "rate %v ok\n", 1536000.0);
  EXPECT_EQ(out.Text(), "2026-03-01 09:15:02.047 [WARN] logs_test.cpp:" + std::to_string(line) +
                            ": rate 1.536e+06 ok\n");
  out.Clear();
  logger.SetLevel(static_cast<Level>(7));
  logger.Logf(Level::ERROR, "dropped");
  EXPECT_EQ(out.Text(), "");
}

TEST(Buffer, EmptyWriteStoresNothingAndSetsNoSignal) {
  Buffer b;
  EXPECT_EQ(*b.Write(""), 0u);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  int sends = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(b.Stream(ctx, [&](std::string_view) {
    ++sends;
    return common::Ok();
  }));
  stopper.join();
  EXPECT_EQ(sends, 0);
}

TEST(Buffer, LongLinesAreCutOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  std::string ascii(70000, 'a');
  // A two-byte character whose second byte sits at index 65534.
  std::string split(65533, 'b');
  split += "\xC3\xA9";
  split += std::string(100, 'c');
  Case cases[] = {
      {"plain text gets its newline", "hello", "hello\n"},
      {"a line with its newline is kept", "x\n", "x\n"},
      {"70000 bytes keep 65534 and a newline", ascii, std::string(65534, 'a') + "\n"},
      {"the cut moves before a continuation byte", split, std::string(65533, 'b') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b;
    EXPECT_EQ(*b.Write(c.input), c.input.size());
    EXPECT_EQ(Unsent(b), c.want);
  }
}

TEST(Buffer, FullRingDropsOldestWholeLines) {
  Buffer b;
  std::string full(kRingSize - 1, 'f');
  full += '\n';
  ASSERT_TRUE(b.Write(full));
  EXPECT_EQ(Unsent(b).size(), kRingSize);
  ASSERT_TRUE(b.Write("x\n"));
  EXPECT_EQ(Unsent(b), "x\n");

  Buffer lines;
  std::string line(99, 'l');
  line += '\n';  // 100 bytes each: 655 lines fit, the 656th drops the first
  for (int i = 0; i < 655; ++i) ASSERT_TRUE(lines.Write(std::to_string(i % 10) + line.substr(1)));
  EXPECT_EQ(Unsent(lines).size(), 65500u);
  ASSERT_TRUE(lines.Write("Z" + line.substr(1)));
  ASSERT_TRUE(lines.Write(std::string(200, 'W') + "\n"));
  std::string after = Unsent(lines);
  // Only whole lines are dropped: the front is always the start of a line.
  EXPECT_LE(after.size(), kRingSize);
  EXPECT_EQ(after.substr(0, 1), "3");
  EXPECT_EQ(after.substr(after.size() - 2), "W\n");
}

TEST(Buffer, StreamIsExclusiveAndWriteToDoesNotDrain) {
  Buffer b;
  ASSERT_TRUE(b.Write("one\n"));
  ASSERT_TRUE(b.Write("two\n"));
  EXPECT_EQ(Unsent(b), "one\ntwo\n");

  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  common::Chan<std::string> chunks(8);
  std::thread streamer([&] {
    EXPECT_TRUE(b.Stream(ctx, [&](std::string_view c) {
      chunks.TrySend(std::string(c));
      return common::Ok();
    }));
  });
  EXPECT_EQ(*chunks.RecvFor(5s), "one\ntwo\n");
  auto second = b.Stream(ctx, [](std::string_view) { return common::Ok(); });
  ASSERT_FALSE(second);
  EXPECT_TRUE(common::Is(second.error(), ErrStreaming));
  ASSERT_TRUE(b.Write("three"));
  EXPECT_EQ(*chunks.RecvFor(5s), "three\n");
  cancel();
  streamer.join();
  EXPECT_EQ(Unsent(b), "");

  // After the first stream ended a new one is accepted; a failing send ends it wrapped.
  const common::Error sendFailed{"peer gone"};
  ASSERT_TRUE(b.Write("four\n"));
  auto failed = b.Stream(common::Context(), [&](std::string_view) {
    return common::Status(common::Fail(sendFailed));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(common::Is(failed.error(), sendFailed));
  EXPECT_EQ(failed.error().Message(), "send logs: peer gone");
}

TEST(Buffer, ResetDropsTheBacklog) {
  Buffer b;
  ASSERT_TRUE(b.Write("old\n"));
  b.Reset();
  EXPECT_EQ(Unsent(b), "");
}

TEST(Limited, LogsAFewLinesASecondAndThenTheCountLeftOut) {
  Capture cap;
  common::ManualClock clock;
  const std::string count = "site: 7 more lines like this left out";
  {
    Limited limited("site", clock);
    for (int i = 0; i < 12; ++i) limited.Errorf("site: failure %d", i);
    EXPECT_EQ(cap.Count("site: failure"), kLinesPerSecond);
    EXPECT_EQ(cap.Messages("failure 4").size(), 1u);
    EXPECT_EQ(cap.Count("left out"), 0u);
    // The count comes when the second is over, even if nothing more is logged.
    ASSERT_EQ(clock.Pending(), 1u);
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(cap.Count("left out"), 0u);
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(cap.Messages("left out"), std::vector<std::string>{count});
    // The count names the place of the lines it counts.
    auto place = [&](std::string_view needle) {
      for (const std::string& line : cap.Lines()) {
        if (line.find(needle) == std::string::npos) continue;
        const size_t from = line.find("] ") + 2;
        return line.substr(from, line.find(": ", from) - from);
      }
      return std::string();
    };
    EXPECT_EQ(place("left out"), place("failure 0"));
    // The flood goes on into the next second, which logs fewer; a count not reported yet is
    // logged when the site goes away.
    for (int i = 0; i < 7; ++i) limited.Errorf("site: later %d", i);
    EXPECT_EQ(cap.Count("site: later"), kLinesWhileFlooded);
    clock.Advance(std::chrono::seconds(1));
    // After a second that left nothing out, the whole budget again.
    clock.Advance(std::chrono::seconds(2));
    for (int i = 0; i < 6; ++i) limited.Errorf("site: quiet %d", i);
    EXPECT_EQ(cap.Count("site: quiet"), kLinesPerSecond);
  }
  EXPECT_EQ(cap.Messages("left out"),
            (std::vector<std::string>{count, "site: 6 more lines like this left out",
                                      "site: 1 more lines like this left out"}));
}

// A sustained flood of one site leaves a few dozen lines in 10 s, whatever its rate.
TEST(Limited, AFloodOfTenSecondsLeavesAFewDozenLines) {
  Capture cap;
  common::ManualClock clock;
  {
    Limited limited("flood", clock);
    for (int ms = 0; ms < 10'000; ++ms) {
      for (int i = 0; i < 20; ++i) limited.Errorf("flood: line");
      clock.Advance(std::chrono::milliseconds(1));
    }
  }
  EXPECT_LE(cap.Lines().size(), 30u);
  EXPECT_GE(cap.Count("more lines like this left out"), 9u);
}

TEST(Lines, OneLimitedPerSiteNameAndACaptureBeginsThemAnew) {
  Lines lines;
  EXPECT_EQ(&lines.Line("a"), &lines.Line("a"));
  EXPECT_NE(&lines.Line("a"), &lines.Line("b"));
  for (size_t i = 0; i < Lines::kMaxSites + 3; ++i) (void)lines.Line("site " + std::to_string(i));
  // Past the bound the names share one.
  EXPECT_EQ(&lines.Line("late 1"), &lines.Line("late 2"));

  {
    Capture cap;
    for (size_t i = 0; i < 2 * kLinesPerSecond; ++i) Line("process site").Errorf("process: %d", i);
    EXPECT_EQ(cap.Count("process: "), kLinesPerSecond);
  }
  Capture cap;
  Line("process site").Errorf("process: again");
  EXPECT_EQ(cap.Count("process: again"), 1u);
  EXPECT_EQ(cap.Count("left out"), 0u);
}

}  // namespace
}  // namespace vesk::logs
