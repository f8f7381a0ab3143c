#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/captured_text.hpp"
#include "vesk/pkg/logs/buffer.hpp"
#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/logs/level.hpp"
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

// The lines a logger writes, each with the time of the sites' clock when it came.
class TimedLines final : public common::Writer {
 public:
  explicit TimedLines(const common::Clock& clock) : clock_(clock) {}
  common::Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.push_back({clock_.Now(), std::string(bytes)});
    return bytes.size();
  }
  struct Line {
    common::TimePoint at;
    std::string text;
  };
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const common::Clock& clock_;
  mutable std::mutex mu_;  // guards: lines_
  std::vector<Line> lines_;
};

// N in "... N more lines like this left out", or nothing for another line.
std::optional<size_t> LeftOutCount(std::string_view line) {
  constexpr std::string_view kTail = " more lines like this left out\n";
  if (!line.ends_with(kTail)) return std::nullopt;
  line.remove_suffix(kTail.size());
  return std::stoul(std::string(line.substr(line.find_last_of(' ') + 1)));
}

struct Flood {
  size_t written = 0;  // lines other than counts
  size_t reported = 0;
  size_t mostLinesIn10s = 0;
  size_t mostCountsIn10s = 0;
};

// The lines of one site, counted in every 10 s that begins at one of them.
Flood Measure(const std::vector<TimedLines::Line>& lines) {
  Flood f;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto n = LeftOutCount(lines[i].text)) {
      f.reported += *n;
    } else {
      ++f.written;
    }
    size_t inWindow = 0, counts = 0;
    for (size_t j = i; j < lines.size() && lines[j].at < lines[i].at + 10s; ++j) {
      (LeftOutCount(lines[j].text) ? counts : inWindow) += 1;
    }
    f.mostLinesIn10s = std::max(f.mostLinesIn10s, inWindow);
    f.mostCountsIn10s = std::max(f.mostCountsIn10s, counts);
  }
  return f;
}

// One place in the code called 100,000 times, at rates from a burst to a trickle: at most 36
// lines and one count in any 10 s, the count at the place and level of the lines, and every call
// either written or counted.
TEST(Logger, EverySiteWritesAtMost36LinesIn10sAndCountsTheRest) {
  struct Case {
    const char* name;
    size_t callsPerStep;
    std::chrono::microseconds step;
  };
  const Case cases[] = {{"a burst", 100'000, 1ms},
                        {"steady", 2, 1ms},
                        {"a call every 3 ms", 1, 3ms},
                        {"a call every 250 ms", 1, 250ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::ManualClock clock;
    TimedLines out(clock);
    Logger logger(
        Level::INFO, [] { return std::chrono::system_clock::now(); }, &out, clock);
    constexpr size_t kCalls = 100'000;
    const int line = __LINE__ + 3;
    for (size_t i = 0; i < kCalls;) {
      for (size_t k = 0; k < c.callsPerStep && i < kCalls; ++k, ++i) {
        logger.Logf(Level::WARN, "refused %d", i);
      }
      clock.Advance(c.step);
    }
    clock.Advance(10s);  // the last count is due
    const auto lines = out.Lines();
    const Flood f = Measure(lines);
    EXPECT_EQ(f.written + f.reported, kCalls);
    EXPECT_LE(f.mostLinesIn10s, 36u);
    EXPECT_LE(f.mostCountsIn10s, 1u);
    EXPECT_GT(f.reported, 0u);
    for (const auto& l : lines) {
      ASSERT_NE(l.text.find("[WARN] logs_test.cpp:" + std::to_string(line) + ": "),
                std::string::npos)
          << l.text;
    }
    std::printf("%s: %zu lines written, %zu reported left out\n", c.name, f.written, f.reported);
  }
}

// Below the budget nothing is left out, and one site's flood leaves another site its own.
TEST(Logger, ASiteBelowItsBudgetWritesEveryLine) {
  common::ManualClock clock;
  common::CapturedText out;
  Logger logger(
      Level::INFO, [] { return std::chrono::system_clock::now(); }, &out, clock);
  for (int i = 0; i < 100; ++i) logger.Logf(Level::ERROR, "flood %d", i);
  for (int i = 0; i < 10; ++i) {
    logger.Logf(Level::ERROR, "quiet %d", i);
    clock.Advance(999ms);
  }
  EXPECT_EQ(out.Count("quiet"), 10u);
  EXPECT_EQ(out.Count("flood"), 36u);
  clock.Advance(1s);
  EXPECT_EQ(out.Count("64 more lines like this left out"), 1u);
  EXPECT_EQ(out.Count("left out"), 1u);
  EXPECT_EQ(clock.Pending(), 0u);
}

// A site that says its budget keeps it; a place that logs for many names each of them.
TEST(Logger, ASiteMaySayItsBudgetOrItsName) {
  common::ManualClock clock;
  common::CapturedText out;
  Logger logger(
      Level::INFO, [] { return std::chrono::system_clock::now(); }, &out, clock);
  const SiteLimit onceASecond(common::Budget{1, 1s});
  for (int i = 0; i < 5; ++i) logger.Logf(Level::WARN, onceASecond, "refused %d", i);
  EXPECT_EQ(out.Count("refused"), 1u);
  clock.Advance(1s);
  EXPECT_EQ(out.Count("4 more lines like this left out"), 1u);
  for (const char* name : {"library:port.cc:12", "library:port.cc:12", "library:sctp.cc:9"}) {
    for (int i = 0; i < 40; ++i) logger.Logf(Level::WARN, SiteLimit(name), "library");
  }
  EXPECT_EQ(out.Count("library"), 72u);
  clock.Advance(10s);
  EXPECT_EQ(out.Count(": library:port.cc:12: 44 more lines like this left out"), 1u);
  EXPECT_EQ(out.Count(": library:sctp.cc:9: 4 more lines like this left out"), 1u);
}

// Tasks that log at one site at once: every call is written or counted, none twice.
TEST(Logger, ConcurrentCallsOfOneSiteAreCountedExactly) {
  common::ManualClock clock;
  common::CapturedText out;
  Logger logger(
      Level::INFO, [] { return std::chrono::system_clock::now(); }, &out, clock);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 25'000; ++i) logger.Logf(Level::ERROR, "busy");
      });
    }
  }
  EXPECT_EQ(out.Count("busy"), 36u);
  clock.Advance(10s);
  EXPECT_EQ(out.Count("99964 more lines like this left out"), 1u);
}

// What one test spent of a site's budget is not the next one's.
TEST(Capture, BeginsEverySiteAnew) {
  auto flood = [] {
    for (int i = 0; i < 40; ++i) Errorf("process site %d", i);
  };
  {
    Capture cap;
    flood();
    EXPECT_EQ(cap.Count("process site"), 36u);
  }
  Capture cap;
  flood();
  EXPECT_EQ(cap.Count("process site"), 36u);
  EXPECT_EQ(cap.Count("left out"), 0u);
}

}  // namespace
}  // namespace vesk::logs
