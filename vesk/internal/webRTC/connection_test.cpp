/*
 * Exercises a Conn that has no peer connection, so its queue, write checks, interrupts and pong
 * meter run without a network. Messages enter through deliver and leave through NextReader, while
 * pongs show up in the record that reportOnce builds; with no event task to post to, the meter's
 * work runs at once on the test's own thread. The last test checks the JSON text of the signalling
 * records.
 */
#include "vesk/internal/webRTC/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "vesk/internal/webRTC/ice.hpp"
#include "vesk/internal/webRTC/sdp.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::webRTC {
namespace {

// Reports zeros for the link, so the sampler needs no real connection behind it.
struct NoLink final : LinkSource {
  common::Result<LinkStats> Stats() override { return LinkStats{}; }
  uint64_t BufferedBytes() override { return 0; }
};

TEST(Conn, The65thWaitingMessageIsDroppedAndCloseEndsInput) {
  logs::Capture cap;
  Conn conn;
  // Nobody reads yet, so m0 to m63 fill the 64 places and m64 finds none. The reads below show
  // that the newest message is lost and the older ones keep their order.
  for (int i = 0; i < 65; ++i) conn.deliver("m" + std::to_string(i));
  EXPECT_EQ(cap.Count("msgChan is full"), 1u);
  for (int i = 0; i < 64; ++i) {
    auto m = conn.NextReader();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "m" + std::to_string(i));
    EXPECT_EQ(static_cast<int>(m->type), 0);
  }
  EXPECT_TRUE(conn.Close());
  // Closing again must succeed too, although the work is done once.
  EXPECT_TRUE(conn.Close());
  auto end = conn.NextReader();
  ASSERT_FALSE(end);
  EXPECT_TRUE(common::Is(end.error(), ErrEOF));
}

TEST(Conn, WritesNeedAnOpenChannelAndAKnownType) {
  Conn conn;
  auto early = conn.WriteMessage(client::MessageType::Text, "x");
  ASSERT_FALSE(early);
  EXPECT_TRUE(common::Is(early.error(), ErrChannelNotOpen));
  // The channel is missing here as well, so this error shows that the type is checked before the
  // channel.
  auto bad = conn.WriteMessage(static_cast<client::MessageType>(3), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid message type 3");
}

TEST(Conn, InterruptWakesOneReadOnly) {
  Conn conn;
  conn.Interrupt();
  // Two interrupts with no reader between them leave a single wake-up: the first read fails and
  // the next one gets its message.
  conn.Interrupt();
  auto r = conn.NextReader();
  ASSERT_FALSE(r);
  EXPECT_TRUE(common::Is(r.error(), client::ErrInterrupted));
  conn.deliver("after");
  auto m = conn.NextReader();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after");
}

TEST(Conn, PongsOutsideTheLastMinuteOrFromTheFutureAreIgnored) {
  // Declared before conn because the clock callback holds a reference to it.
  std::atomic<int64_t> now{1'000'000};
  Conn::Config config;
  config.nowUnixMs = [&] { return now.load(); };
  Conn conn(nullptr, config);
  NoLink link;
  statsSampler sampler(link);
  struct Case {
    const char* name;
    int64_t timestamp;
    int64_t wantRtt;  // the record's appRttMs afterwards
  };
  // The cases share one Conn and depend on their order: an ignored pong leaves the earlier 10 in
  // place. An age of 60001 ms is refused, while exactly 60000 is still accepted.
  const Case cases[] = {
      {"before any pong", 0, 0},  // not observed; the record starts at 0
      {"10 ms ago", 1'000'000 - 10, 10},
      {"in the future", 1'000'000 + 1, 10},
      {"more than 60 s ago", 1'000'000 - 60'001, 10},
      {"exactly 60 s ago", 1'000'000 - 60'000, 60'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.timestamp != 0) conn.ObservePong(c.timestamp);
    EXPECT_EQ(conn.reportOnce(sampler, common::TimePoint{}).AppRttMs, c.wantRtt);
  }
  // The last accepted pong arrived at 1000000, so at 1000500 its age is 500 while the round trip
  // stays as measured.
  now += 500;
  SessionStats later = conn.reportOnce(sampler, common::TimePoint{});
  EXPECT_EQ(later.AppRttMs, 60'000);
  EXPECT_EQ(later.PongAgeMs, 500);
}

TEST(Conn, IceStatesOutsideTheKnownListAreLogged) {
  logs::Capture cap;
  Conn conn;
  for (IceConnectionState s :
       {IceConnectionState::Checking, IceConnectionState::Connected, IceConnectionState::Completed,
        IceConnectionState::Disconnected, IceConnectionState::Failed, IceConnectionState::Closed}) {
    conn.OnIceConnectionState(s);
  }
  EXPECT_EQ(cap.Count("unknown connection state"), 0u);
  // New has a name of its own but is still logged as unknown.
  conn.OnIceConnectionState(IceConnectionState::New);
  EXPECT_EQ(cap.Messages("unknown connection state"),
            std::vector<std::string>{"unknown connection state new"});
}

TEST(Signalling, RecordsUseTheBrowsersJsonForms) {
  Sdp sdp;
  sdp.SessionDescription = {"answer", "v=0\r\n"};
  EXPECT_EQ(
      cloudCommands::CreateCommandJson(sdp),
      R"({"event":"sdp","data":{"sessionDescription":{"type":"answer","sdp":"v=0\r\n"}},"message":"","type":""})");
  Ice ice;
  ice.Candidate = {"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, "abcd"};
  EXPECT_EQ(
      cloudCommands::CreateCommandJson(ice),
      R"({"event":"ice-candidate","data":{"iceCandidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host",)"
      R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"}},"message":"","type":""})");
  // Optional fields that are not set are written as null, not left out.
  Ice bare;
  bare.Candidate.candidate = "c";
  EXPECT_EQ(
      bare.GetJson().value_or(""),
      R"({"iceCandidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}})");

  // Reading the browser's form, nulls included, keys in any case.
  Ice in;
  ASSERT_TRUE(common::json::DecodeInto(
      R"({"icecandidate":{"candidate":"x","sdpMid":null,"sdpMLineIndex":1,"usernameFragment":null}})",
      in));
  EXPECT_EQ(in.Candidate.candidate, "x");
  EXPECT_FALSE(in.Candidate.sdpMid);
  EXPECT_EQ(in.Candidate.sdpMLineIndex, 1);
  EXPECT_EQ(sdp.Event(), "sdp");
  EXPECT_EQ(ice.Event(), "ice-candidate");
}

}  // namespace
}  // namespace vesk::webRTC
