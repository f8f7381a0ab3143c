/*
 * Runs setupLogs with a real logger and ring buffer, while captured text stands in for the error
 * writer. The tests compare what reaches each writer, then change the level through the returned
 * setter to see whether a cap applies. The dump is checked on its exact text, with a working
 * source and a failing one.
 */
#include "vesk/internal/core/logs.hpp"

#include <gtest/gtest.h>

#include "common/captured_text.hpp"
#include "vesk/pkg/logs/buffer.hpp"

namespace vesk::core {
namespace {

using logs::Level;

TEST(SetupLogs, EnvironmentLevelCopiesLinesAndCapsRemoteRequests) {
  logs::Logger logger;
  logs::Buffer buffer;
  common::CapturedText errors;
  LogSetup setup = setupLogs(logger, buffer, errors, "warn");
  ASSERT_FALSE(setup.err);
  EXPECT_TRUE(setup.fromEnvironment);
  EXPECT_EQ(logger.GetLevel(), Level::WARN);

  logger.Logf(Level::WARN, "copied");
  logger.Logf(Level::INFO, "below the level");
  EXPECT_NE(errors.Text().find("[WARN]"), std::string::npos);
  EXPECT_EQ(errors.Text().find("below"), std::string::npos);
  common::CapturedText ring;
  ASSERT_TRUE(buffer.WriteTo(ring));
  // Equal texts show that the fan-out gave both writers the same bytes.
  EXPECT_EQ(ring.Text(), errors.Text());

  struct Case {
    // Only ERROR is above the WARN cap and gets pulled down to it; the more detailed levels pass
    // unchanged.
    Level requested, want;
  } cases[] = {
      {Level::ERROR, Level::WARN}, {Level::DEBUG, Level::DEBUG}, {Level::INFO, Level::INFO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(logs::LevelName(c.requested));
    setup.levels->SetLevel(c.requested);
    EXPECT_EQ(logger.GetLevel(), c.want);
  }
}

TEST(SetupLogs, NoOrBadEnvironmentLevelKeepsTheLogInTheRing) {
  struct Case {
    const char* text;
    bool wantErr;
  } cases[] = {{"", false}, {"bogus", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logs::Logger logger;
    logs::Buffer buffer;
    common::CapturedText errors;
    LogSetup setup = setupLogs(logger, buffer, errors, c.text);
    EXPECT_EQ(setup.err.has_value(), c.wantErr);
    if (c.wantErr) {
      EXPECT_EQ(setup.err->Message(), "VESK_LOG_LEVEL: unknown log level \"bogus\"");
    }
    EXPECT_FALSE(setup.fromEnvironment);
    logger.Logf(Level::INFO, "stored");
    // setupLogs sets no level on these paths, so the logger's own starting level lets INFO through
    // and drops DEBUG.
    logger.Logf(Level::DEBUG, "not stored");
    EXPECT_EQ(errors.Text(), "");
    common::CapturedText ring;
    ASSERT_TRUE(buffer.WriteTo(ring));
    EXPECT_NE(ring.Text().find("stored"), std::string::npos);
    // "stored" is also found inside "not stored", so this check is the one that shows the DEBUG
    // line was dropped.
    EXPECT_EQ(ring.Text().find("not stored"), std::string::npos);
    // Without the environment a remote request is not capped.
    setup.levels->SetLevel(Level::ERROR);
    EXPECT_EQ(logger.GetLevel(), Level::ERROR);
  }
}

TEST(DumpLogs, FramesTheLogAndReportsAFailedWrite) {
  logs::Buffer buffer;
  ASSERT_TRUE(buffer.Write("line one\n"));
  common::CapturedText out;
  dumpLogs(buffer, out);
  EXPECT_EQ(out.Text(), "vesk: log of this run:\nline one\nvesk: end of log\n");

  // dumpLogs is a template, so a local type with a matching WriteTo is enough to force the error
  // path; the closing line must still follow the error.
  struct FailingSource {
    common::Result<size_t> WriteTo(common::Writer&) {
      return common::Fail(common::Errorf("write logs: %w", common::Error("disk gone")));
    }
  } failing;
  common::CapturedText report;
  dumpLogs(failing, report);
  EXPECT_EQ(report.Text(),
            "vesk: log of this run:\nvesk: dump logs: write logs: disk gone\nvesk: end of log\n");
}

}  // namespace
}  // namespace vesk::core
