/*
 * Checks how errors are composed and searched: identity through wraps and joins, typed payloads
 * found by As, the text each layer adds, and the abort in Fatal. The searches start from the
 * outermost error, as a caller would hold it.
 */
#include "common/error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "common/format.hpp"
#include "common/join.hpp"

namespace common {
namespace {

struct SessionError {
  int code;
};

TEST(Error, WrapKeepsEveryCauseReachableByIdentity) {
  const Error base("base failure");
  Error top = Wrap("read args", WrapWith("decrypt failed", base));
  EXPECT_EQ(top.Message(), "read args: decrypt failed");
  EXPECT_TRUE(Is(top, base));
  // The search runs from wrapper to cause, not back.
  EXPECT_FALSE(Is(base, top));
  // Identity, not text: an equal message is another error, a copy is the same one.
  EXPECT_FALSE(Is(top, Error("base failure")));
  const Error copy = base;
  EXPECT_TRUE(copy.SameAs(base));
  EXPECT_TRUE(Is(top, copy));
  EXPECT_EQ(Error("plain").Cause(), nullptr);
}

TEST(Error, AsFindsATypedErrorThroughThreeLevels) {
  Error typed = Error::Typed("radio refused", SessionError{-3});
  Error chain = Wrap("start", Wrap("open session", Wrap("send", typed)));
  const SessionError* found = As<SessionError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, -3);
  EXPECT_EQ(chain.Message(), "start: open session: send: radio refused");
  EXPECT_EQ(As<SessionError>(Error("plain")), nullptr);
  // As matches the payload's exact type: the int inside SessionError does not count as an int
  // payload.
  EXPECT_EQ(As<int>(chain), nullptr);
}

TEST(Error, JoinedErrorsAreOneALineAndEachIsFound) {
  const Error first("first"), second("second"), other("other");
  Error joined = Join({Wrap("a", first), Errorf("b(%w)", second)});
  EXPECT_EQ(joined.Message(), "a: first\nb(second)");
  EXPECT_TRUE(Is(joined, first));
  // The join sits below a wrap here, so Is must first find it along the chain and then look inside
  // it.
  EXPECT_TRUE(Is(Wrap("outer", joined), second));
  EXPECT_FALSE(Is(joined, other));
}

TEST(SystemError, GivesTheReasonOfAFailedCallAndKeepsItsErrno) {
  ASSERT_LT(::open("/nonexistent/dir/file", O_RDONLY | O_CLOEXEC), 0);
  // Saved at once, since later calls may overwrite errno.
  const int err = errno;
  const Error alone = SystemError(err);
  const Error named = SystemError("open", err);
  EXPECT_EQ(alone.Message(), "No such file or directory");
  EXPECT_EQ(named.Message(), "open: No such file or directory");
  const Errno* code = As<Errno>(Wrap("read key", named));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, ENOENT);
}

TEST(FatalDeathTest, WritesTheWholeMessageAndAborts) {
  // Not a C string: the message is written by its length.
  const std::string_view message =
      std::string_view("ring size must be a power of two!").substr(0, 32);
  // The abort happens in a child process. The view stops before the "!", and the pattern wants the
  // line end right after "two", so printing past the view's length would not match.
  EXPECT_DEATH(Fatal(message), "ring size must be a power of two\n");
}

}  // namespace
}  // namespace common
