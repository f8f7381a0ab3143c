/*
 * Runs a LogStreamer against a log ring, a served outbox and a scripted connection, then parses
 * the recorded writes back into frame headers and text. Streaming happens on the streamer's own
 * thread, so the tests wait for a text or a failed write to show up before they take the next
 * step. Stop and Disconnect wait for a running task to finish, which makes the writes counted
 * after them final.
 */
#include "vesk/internal/client/user/dataHandler/log_streamer.hpp"

#include <gtest/gtest.h>

#include "common/testing.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"

namespace vesk::client::user::dataHandler {
namespace {

using device::commands::headers::Client;
using device::commands::headers::ParseClient;

// Keeps the levels in the order they were set, so a test can check both the sequence and the last
// one.
class recordingLevels final : public LevelSetter {
 public:
  void SetLevel(logs::Level l) override {
    std::lock_guard lock(mu_);
    levels_.push_back(l);
  }
  std::vector<logs::Level> Levels() {
    std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  std::mutex mu_;  // guards: levels_
  std::vector<logs::Level> levels_;
};

struct LogStreamerTest : ::testing::Test {
  // The log frames written so far: header and payload text.
  std::vector<std::pair<Client, std::string>> frames() { return framesOf(conn.Writes()); }
  // Parses the list it is handed, so the predicate in awaitText can work on the writes it receives
  // instead of asking the connection again.
  static std::vector<std::pair<Client, std::string>> framesOf(
      const std::vector<testing::ScriptedConn::Write>& writes) {
    std::vector<std::pair<Client, std::string>> out;
    for (const auto& w : writes) {
      EXPECT_EQ(w.kind, client::MessageType::Binary);
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(w.data.data()), w.data.size());
      auto parsed = ParseClient(bytes);
      EXPECT_TRUE(parsed);
      // The failed expectation does not leave the function, and without a parsed header there is
      // nothing to read below.
      if (!parsed) continue;
      // For the 18-byte end frame the cut falls exactly at the end of the data and gives an empty
      // text.
      out.emplace_back(parsed->header, std::string(w.data.substr(Client::kSize)));
    }
    return out;
  }
  std::string text() { return textOf(conn.Writes()); }
  // Joins the payloads, so a match does not depend on how the lines were spread over frames; an
  // end frame adds nothing.
  static std::string textOf(const std::vector<testing::ScriptedConn::Write>& writes) {
    std::string all;
    for (auto& [h, t] : framesOf(writes)) all += t;
    return all;
  }
  bool awaitText(std::string_view want) {
    return conn.AwaitWritesWhere(
        [&](const auto& writes) { return textOf(writes).find(want) != std::string::npos; });
  }

  // The order matters: members are destroyed in reverse, so the streamer goes first and its
  // destructor ends the task while the outbox, connection and ring it uses still exist.
  logs::Buffer buffer;
  BufferSource source{buffer};
  recordingLevels levels;
  testing::ScriptedConn conn;
  device::outbox::testing::ServedOutbox out{conn};
  LogStreamer streamer{source, levels, *out};
};

TEST_F(LogStreamerTest, StopEndsWithOneEmptyFrame) {
  (void)buffer.Write("one\n");
  streamer.Start(common::Context(), logs::Level::WARN);
  streamer.Start(common::Context(), logs::Level::DEBUG);  // only the level changes
  ASSERT_TRUE(awaitText("one\n"));
  (void)buffer.Write("two\n");
  ASSERT_TRUE(awaitText("two\n"));
  ASSERT_TRUE(streamer.Stop());
  auto f = frames();
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f.back().first.Length, 0);
  EXPECT_EQ(f.back().second, "");
  // The bare header: 18 bytes and no payload.
  EXPECT_EQ(conn.Writes().back().data.size(), 18u);
  for (auto& [h, t] : f) {
    EXPECT_EQ(h.Type, 3);
    EXPECT_EQ(h.Length, t.size());
    EXPECT_EQ(h.PacketCounter, 0u);
  }
  EXPECT_EQ(text(), "one\ntwo\n");
  EXPECT_EQ(levels.Levels(), (std::vector<logs::Level>{logs::Level::WARN, logs::Level::DEBUG}));
  // Idle: nothing to end.
  size_t written = conn.Writes().size();
  // halt finds no entry in run_ and returns false, so Stop succeeds without writing.
  ASSERT_TRUE(streamer.Stop());
  EXPECT_EQ(conn.Writes().size(), written);
}

TEST_F(LogStreamerTest, DisconnectDropsLinesAndResetsLevel) {
  streamer.Start(common::Context(), logs::Level::DEBUG);
  (void)buffer.Write("before\n");
  ASSERT_TRUE(awaitText("before\n"));
  streamer.Disconnect();
  EXPECT_EQ(levels.Levels().back(), logs::Level::INFO);
  for (auto& [h, t] : frames()) EXPECT_GT(h.Length, 0);  // no end-of-logs frame
  (void)buffer.Write("unsent\n");
  // No stream runs here, yet Disconnect still resets the source, and that is what drops the line.
  streamer.Disconnect();  // the user left again before a new request: the line is dropped
  (void)buffer.Write("after\n");
  streamer.Start(common::Context(), logs::Level::INFO);
  ASSERT_TRUE(awaitText("after\n"));
  EXPECT_EQ(text().find("unsent"), std::string::npos);
  ASSERT_TRUE(streamer.Stop());
}

TEST_F(LogStreamerTest, FailedWriteEndsTheStreamSilently) {
  conn.FailNextWrites(1);
  (void)buffer.Write("lost\n");
  streamer.Start(common::Context(), logs::Level::INFO);
  ASSERT_TRUE(conn.AwaitFailuresMet());
  // The failed write ended the stream, whether or not its task has finished: no end-of-logs
  // frame follows it.
  ASSERT_TRUE(streamer.Stop());
  EXPECT_TRUE(conn.Writes().empty());
  (void)buffer.Write("next\n");
  // Start joins the task that ended on the failed write, then streams anew.
  streamer.Start(common::Context(), logs::Level::INFO);
  ASSERT_TRUE(awaitText("next\n"));
  ASSERT_TRUE(streamer.Stop());
}

TEST_F(LogStreamerTest, FullChunkFitsOneFrame) {
  // 65534 letters and the newline make 65535 bytes, exactly kMaxLogChunk and the largest value the
  // 16-bit Length holds.
  std::string line(kMaxLogChunk - 1, 'x');
  (void)buffer.Write(line + "\n");
  streamer.Start(common::Context(), logs::Level::INFO);
  ASSERT_TRUE(conn.AwaitWritesWhere([](const auto& writes) { return !writes.empty(); }));
  // 18 header bytes + 65535 payload bytes.
  EXPECT_EQ(conn.Writes()[0].data.size(), 65553u);
  ASSERT_TRUE(streamer.Stop());
}

TEST_F(LogStreamerTest, EndOfContextEndsTheStream) {
  auto [ctx, cancel] = common::WithCancel(common::Context());
  streamer.Start(ctx, logs::Level::INFO);
  cancel();
  // A stream that had not seen the end yet ends at the first Stop, with its end frame; the
  // stream is gone by the second, which writes nothing.
  ASSERT_TRUE(streamer.Stop());
  const size_t before = conn.Writes().size();
  ASSERT_TRUE(streamer.Stop());
  // Compared with an earlier count, not a fixed number, because the first Stop may or may not have
  // written an end frame.
  EXPECT_EQ(conn.Writes().size(), before);
}

}  // namespace
}  // namespace vesk::client::user::dataHandler
