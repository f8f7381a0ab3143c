/*
 * Checks writing against fixed texts, then reads a table of valid, malformed and out-of-range
 * times. Refused texts must give the message of their kind, and accepted ones must survive being
 * written and read again. The range cases sit on the first and last nanosecond that fit and one
 * step beyond each.
 */
#include "kindrel/internal/utils/rfc3339.hpp"

#include <gtest/gtest.h>

#include "common/format.hpp"

namespace kindrel::utils {
namespace {

using namespace std::chrono;

TEST(RFC3339, Writing) {
  SysTime t = sys_days(2026y / December / 15) + 18h + 19min + 21s + 500ms;
  // The half second is dropped here, while the Nano form below keeps it as ".5".
  EXPECT_EQ(FormatRFC3339(time_point_cast<system_clock::duration>(t)), "2026-12-15T18:19:21Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T18:19:21.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 123ns, 180min), "2026-12-15T21:19:21.500000123+03:00");
  // 18:19:21 less 5 h 30 min is 12:49:21; with the half second taken off, no fraction is written.
  EXPECT_EQ(FormatRFC3339Nano(t - 500ms, -330min), "2026-12-15T12:49:21-05:30");
  EXPECT_EQ(FormatRFC3339Nano(sys_days(2024y / February / 29) + 0s), "2024-02-29T00:00:00Z");
}

TEST(RFC3339, StrictReading) {
  SysTime base = sys_days(2026y / December / 15) + 18h + 19min + 21s;
  struct Case {
    const char* text;
    bool ok;
    // Not looked at when the text is refused, so those rows leave it at its default.
    SysTime instant;
    int offsetMin;
    // Selects which of the two messages is expected; it matters only where ok is false.
    bool outOfRange = false;  // refused as a time nanoseconds cannot hold
  };
  const Case cases[] = {
      {"2026-12-15T18:19:21Z", true, base, 0},
      {"2026-12-15T21:19:21.25+03:00", true, base + 250ms, 180},
      {"2026-12-15T13:19:21.000000001-05:00", true, base + 1ns, -300},
      {"2024-02-29T00:00:00Z", true, sys_days(2024y / February / 29) + 0s, 0},
      {"2026-02-29T00:00:00Z", false, {}, 0},
      {"2026-13-01T00:00:00Z", false, {}, 0},
      {"2026-12-15T24:00:00Z", false, {}, 0},
      {"2026-12-15T18:60:00Z", false, {}, 0},
      {"2026-12-15T18:19:60Z", false, {}, 0},
      {"2026-12-15t18:19:21Z", false, {}, 0},
      {"2026-12-15T18:19:21", false, {}, 0},
      {"2026-12-15T18:19:21.Z", false, {}, 0},
      {"2026-12-15T18:19:21.1234567891Z", false, {}, 0},
      {"2026-12-15T18:19:21Z ", false, {}, 0},
      {"2026-12-15T18:19:21+0300", false, {}, 0},
      {"2026-12-15T18:19:21+24:00", false, {}, 0},
      {"26-12-15T18:19:21Z", false, {}, 0},
      {"", false, {}, 0},
      // The ends of what nanoseconds since 1970 hold, and past them.
      {"2262-04-11T23:47:16.854775807Z", true, SysTime::max(), 0},
      {"1677-09-21T00:12:43.145224192Z", true, SysTime::min(), 0},
      {"2262-04-11T23:47:16.854775808Z", false, {}, 0, true},
      {"1677-09-21T00:12:43.145224191Z", false, {}, 0, true},
      {"2262-04-12T00:00:00Z", false, {}, 0, true},
      {"1677-09-20T00:00:00Z", false, {}, 0, true},
      {"9999-12-31T23:59:59.999999999Z", false, {}, 0, true},
      {"0000-01-01T00:00:00Z", false, {}, 0, true},
      {"2262-04-11T20:00:00-05:00", false, {}, 0, true},  // the instant is past the end
      {"2262-04-11T23:59:00+05:00", false, {}, 0, true},  // the instant fits, its written form not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    // Must stop the test on a mismatch, since the lines below use the error or the value
    // accordingly.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(
          t.error().Message(),
          common::Sprintf(c.outOfRange ? "parsing time %q: out of range (1677-09-21 to 2262-04-11)"
                                       : "parsing time %q: not an RFC 3339 time",
                          c.text));
      continue;
    }
    EXPECT_EQ(t->instant, c.instant);
    EXPECT_EQ(t->offset, minutes(c.offsetMin));
    // The offset has to come back as well as the instant. At SysTime::min() this covers both
    // borrows: writing turns -9223372036 s and -854775808 ns into second -9223372037 with
    // .145224192, and reading counts that fraction down from the next second to avoid overflow.
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t->instant, t->offset)).value(), *t);
  }
}

}  // namespace
}  // namespace kindrel::utils
