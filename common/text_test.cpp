/*
 * Checks the text helpers through tables of inputs and expected results, plus a few direct
 * comparisons. The cases gather at the edges: bytes next to the letter ranges, bytes above ASCII,
 * empty texts and cuts inside a character. A failed expectation does not stop its loop, so one run
 * reports each failing case by its name or input.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(LineSafe, EscapesControlCharactersAndCutsOnACharacterBoundary) {
  struct Case {
    const char* name;
    // Owning strings, because one input is built by std::string(10, 'a'): a view of that temporary
    // would dangle once the table is initialised.
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain text as it is", "serial QZR05", 64, "serial QZR05"},
      {"a forged second line stays on the first", "a\n2026-01-01 [ERROR] x", 64,
       "a\\n2026-01-01 [ERROR] x"},
      {"terminal escapes and the rest", "\x1b[31mred\r\t\x7f", 64, "\\x1b[31mred\\r\\t\\x7f"},
      {"a long text keeps the first bytes", std::string(10, 'a'), 4, "aaaa... (6 bytes cut)"},
      // "é" is two bytes: a cut inside it backs off to before it.
      {"the cut never splits a character", "ab\xc3\xa9z", 3, "ab... (3 bytes cut)"},
      {"utf-8 passes through", "caf\xc3\xa9", 64, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(LineSafe(c.in, c.max), c.want) << c.name;
}

TEST(EqualFold, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The shorter text stands once on each side, so a comparison that stops at the end of either one
  // is caught.
  const Case cases[] = {
      {"localhost", "LocalHost", true},
      {"100-Continue", "100-continue", true},
      {"", "", true},
      {"info", "inf", false},
      {"inf", "info", false},
      // '@' and '`' sit next to the letters: a sloppy fold by +32 would match them.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes above ASCII are compared as they are, whatever the locale thinks of them.
      {"\xc9", "\xe9", false},
      {"caf\xc3\xa9", "CAF\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
  }
}

TEST(AsciiCase, ChangesLettersAndLeavesOtherBytes) {
  EXPECT_EQ(AsciiLower("TURN-Server_9 \xc9"), "turn-server_9 \xc9");
  // '@' and '`' come just before 'A' and 'a', and '{' just after 'z', so a range check off by one
  // would change them.
  EXPECT_EQ(AsciiUpper("hf2 @`z{"), "HF2 @`Z{");
}

TEST(Trim, CutsTheGivenCharactersAtBothEndsOnly) {
  struct Case {
    std::string_view in, cut, want;
  };
  // The last two cases leave the newline out of cut: it then stays at both ends, and the spaces
  // around '=' stay because they are inside.
  const Case cases[] = {
      {"  a b \t\r\n", kAsciiSpace, "a b"},
      {"\v\fx\v", kAsciiSpace, "x"},
      {" \t\n ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"inner  space", kAsciiSpace, "inner  space"},
      {"\tkey = v\r", " \t\r", "key = v"},
      {"\nkept\n", " \t\r", "\nkept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Trim(c.in, c.cut), c.want);
  }
}

}  // namespace
}  // namespace common
