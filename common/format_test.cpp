/*
 * Checks the formatter and the error chain, mostly by comparing the results of Sprintf and Errorf
 * with exact texts. The table-driven tests put the wanted text in a trace, so a failure shows
 * which row broke. The small types declared between the tests select a conversion or serve as a
 * typed cause.
 */
#include "common/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace common {
namespace {

using namespace std::chrono_literals;

// The rows sit on both sides of the layout switch: 999999 stays plain and 1e6 turns scientific,
// 0.0001 stays plain and 0.00001 turns scientific.
TEST(Format, FloatsInShortestPlainForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {48000, "48000"},
      {1536000, "1.536e+06"},
      {0.5, "0.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.25, "-2.25"},
      {0, "0"},
      {0.1, "0.1"},
      {39062.5, "39062.5"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Sprintf("%v", c.v), c.want);
  }
  // A float argument must keep its own kind; widened to double, 0.1f would print more digits.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
  EXPECT_EQ(Sprintf("%v", 3.4028235e38f), "3.4028235e+38");
}

TEST(Format, DurationsAsTheirUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {8s, "8s"},          {20s, "20s"},     {2s, "2s"},        {90s, "1m30s"},
      {500ms, "500ms"},    {0s, "0s"},       {3600s, "1h0m0s"}, {1500ms, "1.5s"},
      {1us, "1\xC2\xB5s"}, {100ns, "100ns"}, {-2s, "-2s"},      {2000001us, "2.000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Sprintf("%v", c.d), c.want);
  }
}

TEST(Format, VerbsAndFlags) {
  EXPECT_EQ(Sprintf("%v %v", true, false), "true false");
  EXPECT_EQ(Sprintf("%d|%5d|%-4d|%03d", 42, 7, 3, 5), "42|    7|3   |005");
  EXPECT_EQ(Sprintf("%x %X %#x", 255u, 255, 16), "ff FF 0x10");
  // The double nearest to 1.005 lies just below it, so two decimals give 1.00.
  EXPECT_EQ(Sprintf("%.2f %f", 1.005, 2.5), "1.00 2.500000");
  EXPECT_EQ(Sprintf("%s=%q", "key", "a\"b\n\x01"), "key=\"a\\\"b\\n\\x01\"");
  EXPECT_EQ(Sprintf("%q", "h\xC3\xA9"), "\"h\xC3\xA9\"");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%v %v", 1), "1 %!v(MISSING)");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
}

TEST(Format, ErrorfKeepsTheWrappedError) {
  const Error base("base failure");
  Error mid = Errorf("decrypt: %w", base);
  Error top = Wrap("read args", mid);
  EXPECT_EQ(top.Message(), "read args: decrypt: base failure");
  EXPECT_TRUE(Is(top, base));
  EXPECT_TRUE(Is(top, mid));
  EXPECT_FALSE(Is(base, top));
  // Is must match the error itself, not its text: a new error with the same message is not found
  // in the chain.
  EXPECT_FALSE(Is(top, Error("base failure")));
  // Without %w the argument is only text.
  EXPECT_FALSE(Is(Errorf("closed: %v", base), base));
}

enum class Codec { Pcm = 1, Flac = 2 };
std::string FormatValue(Codec c) { return c == Codec::Flac ? "flac" : "pcm"; }
// Has no FormatValue, so ToArg converts it to its underlying integer, 7.
enum class Plain { A = 7 };

TEST(Format, EnumsByTheirNameWhenTheyHaveOne) {
  EXPECT_EQ(Sprintf("%v %d", Codec::Flac, Plain::A), "flac 7");
}

struct SessionError {
  int code;
};

TEST(Error, AsFindsATypedErrorThroughThreeLevels) {
  Error typed = Error::Typed("radio refused", SessionError{-3});
  Error chain = Wrap("start", Wrap("open session", Wrap("send", typed)));
  const SessionError* found = As<SessionError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, -3);
  EXPECT_EQ(chain.Message(), "start: open session: send: radio refused");
  EXPECT_EQ(As<SessionError>(Error("plain")), nullptr);
  // As goes by the stored type: the chain carries a SessionError, and the int inside it does not
  // count.
  EXPECT_EQ(As<int>(chain), nullptr);
}

}  // namespace
}  // namespace common
