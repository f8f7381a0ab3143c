/*
 * Checks how link totals become per-second rates, a queue delay and candidate fields, and how the
 * result is written as JSON. The sampler tests change a fake link source between calls to sample()
 * and pass the time in by hand, so no test sleeps or opens a connection. The remaining tests cover
 * the name mapping and the exact JSON text.
 */
#include "vesk/internal/webRTC/stats.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "vesk/pkg/cloudCommands/inter_command.hpp"

namespace vesk::webRTC {
namespace {

using namespace std::chrono_literals;

// The sampler reads this object again at each sample, so a test changes the fields in place; it
// must outlive the sampler.
struct FakeSource final : LinkSource {
  common::Result<LinkStats> Stats() override {
    // Fails only the link statistics; BufferedBytes() keeps answering, as a separate call.
    if (fail) return common::Fail("stats unavailable");
    return link;
  }
  uint64_t BufferedBytes() override { return buffered; }
  LinkStats link;
  uint64_t buffered = 0;
  bool fail = false;
};

TEST(StatsSampler, RatesQueueDelayAndCandidateFieldsAcrossSamples) {
  FakeSource src;
  statsSampler sampler(src);
  const common::TimePoint t0{std::chrono::hours(5)};
  src.link.selectedPair =
      CandidatePair{{"host", "udp", "127.0.0.1", 1}, {"srflx", "udp", "127.0.0.1", 2}};
  // In seconds, while the sample reports milliseconds: 0.0123 becomes 12.3.
  src.link.currentRttSec = 0.0123;

  struct Step {
    const char* name;
    common::Duration at;
    uint64_t sent, received, buffered;
    uint64_t wantSentRate, wantReceivedRate;
    double wantQueueDelayMs;
  };
  // One sampler runs through all rows, so each row is measured against the one before and their
  // order matters. Row two: (7000 - 1000) / 1 s = 6000 bytes/s, and 3000 buffered bytes at that
  // rate take 500 ms. Row three: 501 bytes in 0.5 s give 1002. Row four has 10 bytes buffered but
  // a send rate of 0, and expects a delay of 0.
  const Step steps[] = {
      {"first sample has no rates", 0s, 1000, 500, 3000, 0, 0, 0},
      {"one second later", 1s, 7000, 2500, 3000, 6000, 2000, 500},
      {"half a second, rates per second, truncated", 1500ms, 7501, 2501, 0, 1002, 2, 0},
      {"a total that went down gives 0", 2500ms, 100, 2501, 10, 0, 0, 0},
      {"no time passed keeps rates 0", 2500ms, 200, 2600, 0, 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    src.link.bytesSent = s.sent;
    src.link.bytesReceived = s.received;
    src.buffered = s.buffered;
    SessionStats st = sampler.sample(t0 + s.at);
    EXPECT_EQ(st.SentBytesPerSec, s.wantSentRate);
    EXPECT_EQ(st.ReceivedBytesPerSec, s.wantReceivedRate);
    EXPECT_DOUBLE_EQ(st.QueueDelayMs, s.wantQueueDelayMs);
    EXPECT_EQ(st.BufferedBytes, s.buffered);
    EXPECT_EQ(st.LocalCandidate, "host");
    EXPECT_EQ(st.RemoteCandidate, "srflx");
    EXPECT_EQ(st.Protocol, "udp");
    EXPECT_DOUBLE_EQ(st.IceRttMs, 12.3);
  }
}

TEST(StatsSampler, MissingPairOrStatisticsGiveEmptyFields) {
  FakeSource src;
  statsSampler sampler(src);
  src.buffered = 42;
  SessionStats noPair = sampler.sample(common::TimePoint{});
  EXPECT_EQ(noPair.LocalCandidate, "");
  EXPECT_EQ(noPair.RemoteCandidate, "");
  EXPECT_EQ(noPair.Protocol, "");
  EXPECT_EQ(noPair.IceRttMs, 0);
  src.fail = true;
  SessionStats failed = sampler.sample(common::TimePoint{} + 1s);
  EXPECT_EQ(failed.LocalCandidate, "");
  // The buffered count survives the failed statistics.
  EXPECT_EQ(failed.BufferedBytes, 42u);
}

TEST(StatsSampler, MapsCandidateTypesAndProtocols) {
  struct Case {
    std::string in, type, protocol;
  };
  // Each input goes through both functions, so a valid type must also be an unknown protocol and
  // the reverse. "ssltcp" shows that the match is on the whole word.
  for (const Case& c : {Case{"host", "host", "unknown"}, Case{"srflx", "srflx", "unknown"},
                        Case{"prflx", "prflx", "unknown"}, Case{"relay", "relay", "unknown"},
                        Case{"udp", "unknown", "udp"}, Case{"tcp", "unknown", "tcp"},
                        Case{"ssltcp", "unknown", "unknown"}, Case{"", "unknown", "unknown"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CandidateTypeName(c.in), c.type);
    EXPECT_EQ(ProtocolName(c.in), c.protocol);
  }
}

TEST(SessionStats, WritesEveryKeyInOrderInsideTheEnvelope) {
  SessionStats s;
  s.LocalCandidate = "host";
  s.RemoteCandidate = "relay";
  s.Protocol = "udp";
  s.IceRttMs = 12.5;
  s.SentBytesPerSec = 6000;
  s.ReceivedBytesPerSec = 2000;
  s.BufferedBytes = 3000;
  s.QueueDelayMs = 500;
  s.AppRttMs = 7;
  s.PongAgeMs = 250;
  // Compares the whole text, so renaming or reordering a key fails here. The two fields left
  // unset, sctpRttMs and congestionWindow, still appear as 0.
  EXPECT_EQ(
      cloudCommands::CreateCommandJson(s),
      R"({"event":"p2p_stats","data":{"localCandidate":"host","remoteCandidate":"relay","protocol":"udp",)"
      R"("iceRttMs":12.5,"sctpRttMs":0,"congestionWindow":0,"sentBytesPerSec":6000,"receivedBytesPerSec":2000,)"
      R"("bufferedBytes":3000,"queueDelayMs":500,"appRttMs":7,"pongAgeMs":250},"message":"","type":""})");
  // Nothing is left out when empty.
  EXPECT_EQ(
      SessionStats().GetJson().value_or(""),
      R"({"localCandidate":"","remoteCandidate":"","protocol":"","iceRttMs":0,"sctpRttMs":0,"congestionWindow":0,)"
      R"("sentBytesPerSec":0,"receivedBytesPerSec":0,"bufferedBytes":0,"queueDelayMs":0,"appRttMs":0,"pongAgeMs":0})");
}

}  // namespace
}  // namespace vesk::webRTC
