#include "vesk/internal/device/streams/acknowledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/testing.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/radio.hpp"
#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/udpCommands/hex.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::streams {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using udpCommands::FromHex;
using udpCommands::StreamHeader;
using udpCommands::ToHex;

constexpr uint16_t kProduct = 0xFF32;
constexpr uint16_t kRxCmd = 0x0050;

// A receive-stream packet as the radio sends it (written independently of StreamHeader).
Bytes packet(uint16_t count, uint8_t channels = 0x01, uint8_t channel = 0) {
  return tools::radiosim::EncodeStream(kProduct, kRxCmd, count, channels, channel,
                                       Bytes(1200, 0x5A));
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

StreamHeader templateHeader() { return StreamHeader(kProduct, kRxCmd, 0, 0, 0, 0); }

// Which of the packets numbered 0..n-1, sent in order, are answered, and with which count.
std::vector<std::pair<uint16_t, uint16_t>> answers(RxAcknowledger& ack, uint16_t n) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (uint16_t p = 0; p < n; ++p) {
    auto [cmd, send] = ack.decide(packet(p));
    if (send) out.emplace_back(p, cmd->Header().CountPackage);
  }
  return out;
}

TEST(RxAcknowledger, GroupSizeFollowsRateCodeAndChannels) {
  // Group size = 2^code x channels; codes from the radios' two rate tables.
  struct Case {
    double rate;
    int channels;
    uint16_t group;
  } cases[] = {
      {39062.5, 1, 1}, {78125, 1, 2},    {156250, 1, 4},   {312500, 1, 8},
      {48000, 1, 1},   {96000, 1, 2},    {192000, 1, 4},   {384000, 1, 8},
      {768000, 1, 16}, {1536000, 1, 32}, {1920000, 1, 64}, {3072000, 1, 256},
      {48000, 2, 2},   {96000, 2, 4},    {312500, 3, 24},  {192000, 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
    RxAcknowledger ack(templateHeader(), c.rate);
    ack.SetChannels(c.channels);
    const uint16_t n = static_cast<uint16_t>(c.group * 5 + 1);
    std::vector<std::pair<uint16_t, uint16_t>> want;
    for (uint16_t k = 1; k * c.group < n; ++k) {
      want.emplace_back(static_cast<uint16_t>(k * c.group), k);
    }
    EXPECT_EQ(answers(ack, n), want);
  }
}

TEST(RxAcknowledger, AnswerBytesAreTheReceivedHeaderWithTheGroupCount) {
  // 96000 Hz, two channels: groups of 4. Packet 8 of generation 1 (channels byte 0x12) on
  // channel 1: the answer repeats every header field but the count, which becomes 8 / 4.
  RxAcknowledger ack(StreamHeader(0x1111, 0x2222, 0x3333, 0x4444, 0x55, 0x66), 96000);
  ack.SetChannels(2);
  const Bytes received = cat(FromHex("32 FF 50 00 B0 04 07 00 12 01"), Bytes(1200, 0xA5));
  (void)ack.decide(received);  // packet 7: generation 1 starts, group 1
  Bytes eighth = received;
  eighth[6] = 0x08;
  auto [cmd, send] = ack.decide(eighth);
  ASSERT_TRUE(send);
  const Bytes want = cat(FromHex("32 FF 50 00 B0 04 02 00 12 01"), Bytes(1200, 0x00));
  const auto got = cmd->Bytes();
  EXPECT_EQ(ToHex(Bytes(got.begin(), got.end())), ToHex(want));
  EXPECT_EQ(cmd->HeaderSize(), 10u);
  EXPECT_EQ(cmd->FieldSize(), 1200u);
}

TEST(RxAcknowledger, RepeatsJumpsAndFirstPackets) {
  logs::Capture cap;
  RxAcknowledger ack(templateHeader(), 48000);
  struct Step {
    uint16_t count;
    bool send;
    const char* logged;  // the delta line, or nullptr for none
  } steps[] = {
      {10, true, "RxAcknowledger:decide:audio buffers delta: 10"},  // first packet at 10
      {11, true, nullptr},
      {12, true, nullptr},
      {12, false, nullptr},  // repeated
      {15, true, "RxAcknowledger:decide:audio buffers delta: 3"},
      {16, true, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.count);
    cap.Clear();
    auto [cmd, send] = ack.decide(packet(s.count));
    EXPECT_EQ(send, s.send);
    EXPECT_EQ(cmd->Header().CountPackage, s.count);  // d = 1
    if (s.logged) {
      EXPECT_EQ(cap.Messages("delta"), std::vector<std::string>{s.logged});
    } else {
      EXPECT_EQ(cap.Count("delta"), 0u);
    }
  }
}

// A stream that loses every other packet, 20 s of it on the injected clock: the line of the jump
// comes 36 times in 10 s with the count of the rest, not once a packet.
TEST(RxAcknowledger, AFloodOfJumpsLeavesAFewLines) {
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  RxAcknowledger ack(templateHeader(), 48000);
  constexpr int kSeconds = 20;
  uint16_t count = 0;
  for (int s = 0; s < kSeconds; ++s) {
    for (int i = 0; i < 2000; ++i) {
      (void)ack.decide(packet(count));
      count = static_cast<uint16_t>(count + 2);
    }
    clock.Advance(1s);
  }
  clock.Advance(10s);
  const auto lines = cap.AtSiteOf("RxAcknowledger:decide:audio buffers delta");
  EXPECT_EQ(lines.written, 36u * kSeconds / 10);
  EXPECT_EQ(lines.written + lines.leftOut, 2000u * kSeconds - 1);  // the first is no jump
}

TEST(RxAcknowledger, FirstPacketBelowOneGroupIsNotAnswered) {
  RxAcknowledger ack(templateHeader(), 384000);  // d = 8
  EXPECT_FALSE(ack.decide(packet(5)).second);
  EXPECT_FALSE(ack.decide(packet(7)).second);
  auto [cmd, send] = ack.decide(packet(8));
  EXPECT_TRUE(send);
  EXPECT_EQ(cmd->Header().CountPackage, 1);
}

TEST(RxAcknowledger, WrapKeepsGroupsRising) {
  logs::Capture cap;
  RxAcknowledger ack(templateHeader(), 96000);
  ack.SetChannels(2);  // d = 4
  // 65532 / 4 = 16383, then 65536 / 4 = 16384 after the wrap: one step, answered, count 0.
  // The first packet, 65531, opens group 16382 with one logged jump.
  std::vector<std::pair<uint16_t, bool>> got;
  for (uint16_t p : {65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3, 4}) {
    auto [cmd, send] = ack.decide(packet(p));
    if (send) got.emplace_back(cmd->Header().CountPackage, p == 0);
  }
  const std::vector<std::pair<uint16_t, bool>> want = {
      {16382, false}, {16383, false}, {0, true}, {1, false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(cap.Count("delta"), 1u);  // only the first packet's jump from group 0
}

TEST(RxAcknowledger, LostPacketBeforeWrapRestartsCountingFromZero) {
  logs::Capture cap;
  RxAcknowledger ack(templateHeader(), 48000);
  (void)ack.decide(packet(65534));
  cap.Clear();
  // 65535 lost: the counter becomes 0, a step back that prints as 2^64 - 65534.
  auto [cmd, send] = ack.decide(packet(0));
  EXPECT_TRUE(send);
  EXPECT_EQ(
      cap.Messages("delta"),
      std::vector<std::string>{"RxAcknowledger:decide:audio buffers delta: 18446744073709486082"});
  cap.Clear();
  EXPECT_TRUE(ack.decide(packet(1)).second);
  EXPECT_EQ(cap.Count("delta"), 0u);
}

TEST(RxAcknowledger, GenerationChangeRestartsCounting) {
  RxAcknowledger ack(templateHeader(), 48000);
  ack.SetChannels(2);  // d = 2
  EXPECT_TRUE(ack.decide(packet(400, 0x01)).second);
  EXPECT_FALSE(ack.decide(packet(401, 0x01)).second);
  // Generation 1: counting starts again, so packet 1 is below one group.
  EXPECT_FALSE(ack.decide(packet(1, 0x11)).second);
  auto [cmd, send] = ack.decide(packet(2, 0x11));
  EXPECT_TRUE(send);
  EXPECT_EQ(cmd->Header().CountPackage, 1);
  // Only the high nibble is the generation.
  EXPECT_FALSE(ack.decide(packet(3, 0x12)).second);
}

TEST(RxAcknowledger, RateAndChannelChangesApplyFromTheNextPacket) {
  RxAcknowledger ack(templateHeader(), 48000);
  logs::Capture cap;
  EXPECT_EQ(answers(ack, 4).size(), 3u);  // packets 1, 2, 3
  // d = 4 with the counters kept: packet 3 was group 0 in groups of four, so packet 7 opens
  // group 1, one step on, and groups of four follow.
  ack.SetSampleRate(192000);
  EXPECT_TRUE(ack.decide(packet(7)).second);
  for (uint16_t p : {8, 9, 10, 11, 12}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ack.decide(packet(p)).second, p % 4 == 0);
  }
  EXPECT_EQ(cap.Count("delta"), 0u);
  for (int n : {0, -3}) {
    SCOPED_TRACE(n);
    RxAcknowledger one(templateHeader(), 48000);
    one.SetChannels(n);
    EXPECT_EQ(answers(one, 4).size(), 3u);  // stored as 1: every packet from 1 on
  }
}

TEST(RxAcknowledger, RateInNoTableKeepsAnsweringPerChannelGroup) {
  logs::Capture cap;
  RxAcknowledger ack(templateHeader(), 44100);
  EXPECT_EQ(cap.Count("RxAcknowledger:SetSampleRate:rate 44100"), 1u);
  ack.SetChannels(3);
  EXPECT_EQ(answers(ack, 10).size(), 3u);  // 3, 6, 9
  EXPECT_EQ(cap.Count("44100"), 1u);       // logged once, not per packet
}

TEST(RxAcknowledger, ShortDatagramGetsNoAnswer) {
  RxAcknowledger ack(templateHeader(), 48000);
  auto [cmd, send] = ack.decide(Bytes(9, 1));
  EXPECT_EQ(cmd, nullptr);
  EXPECT_FALSE(send);
}

TEST(NeverAck, NeverAnswers) {
  for (const Bytes& d : {Bytes{}, packet(1), packet(65535)}) {
    auto [cmd, send] = neverAck(d);
    EXPECT_EQ(cmd, nullptr);
    EXPECT_FALSE(send);
  }
}

// A listener that records what ListenReceivers does with it.
struct recordingListener final : ackListener {
  void Acknowledge(CommandPtr k, AnswerCondition c) override {
    key = std::move(k);
    condition = std::move(c);
  }
  void Process(const common::Context& ctx) override {
    processing.Set(true);
    ctx.Wait();
    processing.Set(false);
  }
  CommandPtr key;
  AnswerCondition condition;
  common::testing::Watched<bool> processing{false};
};

TEST(ListenReceivers, RegistersTheConditionAndOwnsTheLoop) {
  auto l = std::make_shared<recordingListener>();
  {
    auto ack = ListenReceivers(common::Context::Background(), l, 48000, templateHeader());
    ASSERT_NE(l->key, nullptr);
    EXPECT_EQ(l->key->Header(), templateHeader());
    EXPECT_EQ(l->key->FieldSize(), 0u);
    ASSERT_TRUE(l->condition);
    EXPECT_TRUE(l->condition(packet(1)).second);
    EXPECT_FALSE(l->condition(packet(1)).second);  // the condition shares ack's counters
    EXPECT_FALSE(ack->decide(packet(1)).second);
    EXPECT_TRUE(l->processing.Await([](bool p) { return p; }));
  }
  // The acknowledger ended and joined the loop; the condition it left behind still works.
  EXPECT_FALSE(l->processing.Get());
  EXPECT_TRUE(l->condition(packet(2)).second);
}

// The simulated radio and a stream listener that reads from it over loopback.
class ListenReceiversOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(radio_.Start());
    auto udp = udpCommands::udpClient::UdpClient::NewUdpClient(
        0, "127.0.0.1:" + std::to_string(radio_.StreamPort()), true, 0, "127.0.0.1");
    ASSERT_TRUE(udp);
    listener_ = std::make_shared<communication::DataListener>(std::move(*udp));
    listener_->Bind();
    port_ = listener_->Udp().LocalPort();
  }
  void TearDown() override {
    if (listener_) listener_->Close();
  }

  tools::radiosim::Radio radio_;
  std::shared_ptr<communication::DataListener> listener_;
  int port_ = 0;
};

TEST_F(ListenReceiversOverLoopback, AcknowledgesTheSimulatedRadio) {
  auto ack = ListenReceivers(common::Context::Background(), listener_, 96000, templateHeader());
  ack->SetChannels(2);
  for (uint16_t p = 0; p < 12; ++p) radio_.SendStream(packet(p), port_);
  ASSERT_TRUE(radio_.AwaitStreamReplies(2, 10s));
  // Another command id is not acknowledged: send one and a last packet that is, then look.
  radio_.SendStream(tools::radiosim::EncodeStream(kProduct, 0x0051, 12, 1, 0, Bytes(8)), port_);
  radio_.SendStream(packet(12), port_);
  ASSERT_TRUE(radio_.AwaitStreamReplies(3, 10s));
  const auto replies = radio_.StreamReplies();
  ASSERT_EQ(replies.size(), 3u);
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes want =
        cat(cat(FromHex("32 FF 50 00 B0 04"), Bytes{static_cast<uint8_t>(i + 1), 0x00, 0x01, 0x00}),
            Bytes(1200, 0));
    EXPECT_EQ(ToHex(replies[i]), ToHex(want));
  }
}

// Receivers enabled one by one, then switched off again, while the radio streams: whatever the
// group size in force, each packet whose number is a multiple of it is answered with its
// group's count, and no change reads as a lost or repeated group.
TEST_F(ListenReceiversOverLoopback, ChannelChangesWhileStreamingKeepTheGroupsInStep) {
  logs::Capture cap;
  // Groups of 2 packets per channel at 96000 Hz.
  auto ack = ListenReceivers(common::Context::Background(), listener_, 96000, templateHeader());
  std::vector<uint16_t> want;  // the counts of the answers
  uint16_t next = 0;
  for (int channels : {1, 2, 3, 4, 3, 2, 1}) {
    SCOPED_TRACE(channels);
    ack->SetChannels(channels);
    const auto d = static_cast<uint16_t>(2 * channels);
    // Every stage ends on an answered packet, so that its answer shows the stage was taken
    // before the next change; stages start mid-group of the new size.
    const uint16_t last = static_cast<uint16_t>((next / d + 3) * d);
    for (; next <= last; ++next) {
      radio_.SendStream(packet(next), port_);
      if (next > 0 && next % d == 0) want.push_back(next / d);
    }
    ASSERT_TRUE(radio_.AwaitStreamReplies(want.size(), 10s));
  }
  std::vector<uint16_t> got;
  for (const Bytes& r : radio_.StreamReplies()) {
    got.push_back(static_cast<uint16_t>(r[6] | r[7] << 8));  // CountPackage, little-endian
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(cap.Count("delta"), 0u);
}

}  // namespace
}  // namespace vesk::device::streams
