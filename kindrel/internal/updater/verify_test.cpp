/*
 * Runs verifyBinary on small shell scripts that stand in for a staged binary, each written to a
 * temporary folder just before its run. The table covers what a program may print and how it may
 * exit; the later tests cover how a run is cut short, with sleeps far longer than the times they
 * allow, so that a missed kill shows as a failure.
 */
#include "kindrel/internal/updater/verify.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kindrel/internal/updater/archive_testing.hpp"

namespace kindrel::updater {
namespace {

using namespace std::chrono_literals;

// The mark is matched with its case, so "current version:" gives nothing, and the word stops at
// the first white space, which leaves "Build:x" out.
TEST(ParseVersionOutput, TakesTheWordAfterTheMark) {
  const std::pair<const char*, const char*> cases[] = {
      {"Current version: 2.0.1-3-gabcdef0 Build:x\n", "2.0.1-3-gabcdef0"},
      {"banner\nCurrent version:\t 2.0.1\n", "2.0.1"},
      {"Current version:", ""},
      {"current version: 2.0.1", ""},
      {"", ""},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(parseVersionOutput(out), want) << out;
}

class VerifyBinary : public ::testing::Test {
 protected:
  std::string Program(const std::string& body) {
    // The counter gives each script of a test its own file; mode 0755 is needed because the file
    // itself is executed.
    std::string path = dir_ / ("prog" + std::to_string(++count_));
    testing::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  testing::TempDir dir_;
  int count_ = 0;
};

TEST_F(VerifyBinary, TheReportedVersionMustCleanToTheReleases) {
  // Exits with 9 unless the argument is "version", so a wrong call shows up as a failed run.
  const std::string reports = R"(test "$1" = version || exit 9
echo "Current version: 2.0.1-3-gabcdef0 Build:x")";
  struct Case {
    const char* name;
    std::string body;
    const char* version;
    std::string text;  // empty: verified
  };
  const Case cases[] = {
      {"matching", reports, "2.0.1", ""},
      {"to stderr", R"(echo "Current version: 2.0.1 Build:x" >&2)", "2.0.1-7-g1", ""},
      {"release with a leading letter", R"(echo "Current version: v2.0.1 Build:x")", "v2.0.1",
       R"(new binary reports version "v2.0.1", want "v2.0.1")"},
      {"another version", reports, "2.0.2",
       R"(new binary reports version "2.0.1-3-gabcdef0", want "2.0.2")"},
      {"no version line", "echo hello", "2.0.1", R"(new binary reports version "", want "2.0.1")"},
      {"failing", "echo '  broken  '; exit 3", "2.0.1", "run new version: exit status 3: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = verifyBinary(common::Context(), Program(c.body), c.version);
    if (c.text.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.text);
    }
  }
  // Only the kind of error is checked here, as the cause is worded by the system.
  auto missing = verifyBinary(common::Context(), dir_ / "absent", "2.0.1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::Is(missing.error(), ErrRunNewVersion)) << missing.error().Message();
}

TEST_F(VerifyBinary, AProgramThatHangsIsKilledAtTheLimit) {
  // With exec the sleeper is the started process itself, not a child of the shell.
  std::string sleeper = Program("exec sleep 60");
  auto started = std::chrono::steady_clock::now();
  auto st = verifyBinary(common::Context(), sleeper, "2.0.1", 300ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrRunNewVersion)) << st.error().Message();
  // The sleeper prints nothing, so the text ends right after the colon and space.
  EXPECT_EQ(st.error().Message(), "run new version: killed after 300ms: ");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(VerifyBinary, WhatTheProgramLeavesBehindEndsWithIt) {
  // The background sleeper holds the output open; it is killed once its parent has answered.
  std::string forks = Program(R"(sleep 60 &
echo "Current version: 2.0.1 Build:x")");
  auto started = std::chrono::steady_clock::now();
  auto st = verifyBinary(common::Context(), forks, "2.0.1", 30s);
  EXPECT_TRUE(st) << st.error().Message();
  // Below both the 30 s limit and the 60 s sleep: the run ended by itself and waited for neither.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(VerifyBinary, TheContextEndsTheRun) {
  std::string sleeper = Program("echo started; exec sleep 60");
  auto [ctx, cancel] = common::WithCancel(common::Context());
  // Cancelled before the call: the program is still started, then killed on the first pass of the
  // loop, long before the 30 s limit.
  cancel();
  auto st = verifyBinary(ctx, sleeper, "2.0.1", 30s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrRunNewVersion)) << st.error().Message();
  EXPECT_NE(st.error().Message().find("context canceled"), std::string::npos)
      << st.error().Message();
}

}  // namespace
}  // namespace kindrel::updater
