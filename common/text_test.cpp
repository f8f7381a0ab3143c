#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(LineSafe, EscapesControlCharactersAndCutsOnACharacterBoundary) {
  struct Case {
    const char* name;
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

}  // namespace
}  // namespace common
