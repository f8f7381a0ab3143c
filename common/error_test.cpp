#include "common/error.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(As<int>(chain), nullptr);
}

TEST(Error, JoinedErrorsAreOneALineAndEachIsFound) {
  const Error first("first"), second("second"), other("other");
  Error joined = Join({Wrap("a", first), Errorf("b(%w)", second)});
  EXPECT_EQ(joined.Message(), "a: first\nb(second)");
  EXPECT_TRUE(Is(joined, first));
  EXPECT_TRUE(Is(Wrap("outer", joined), second));
  EXPECT_FALSE(Is(joined, other));
}

}  // namespace
}  // namespace common
