/*
 * Checks the echo answer as exact text, through a table that covers missing and null data,
 * compaction, escaping and input that is not a single JSON value.
 */
#include "vesk/internal/client/user/dataHandler/echo.hpp"

#include <gtest/gtest.h>

namespace vesk::client::user::dataHandler {
namespace {

TEST(EchoReplyTest, EmbedsCompactDataOrAnswersBare) {
  struct Case {
    std::string name, data, want;
  };
  const Case cases[] = {
      {"no data", "", R"({"event":"echo"})"},
      {"null", "null", R"({"event":"echo"})"},
      {"object with spaces", R"( { "a" : [1, 2] , "b":"x y" } )",
       R"({"event":"echo","data":{"a":[1,2],"b":"x y"}})"},
      {"string", R"("hi")", R"({"event":"echo","data":"hi"})"},
      {"number", "12.5", R"({"event":"echo","data":12.5})"},
      {"html characters escaped", R"({"t":"<a>&"})",
       R"({"event":"echo","data":{"t":"\u003ca\u003e\u0026"}})"},
      {"not JSON", "{oops", R"({"event":"echo"})"},
      {"two values", "1 2", R"({"event":"echo"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EchoReply(c.data), c.want);
  }
  // Pins the bare answer's length: two braces, seven characters for "event", a colon and six for
  // "echo".
  EXPECT_EQ(EchoReply("").size(), 16u);
}

}  // namespace
}  // namespace vesk::client::user::dataHandler
