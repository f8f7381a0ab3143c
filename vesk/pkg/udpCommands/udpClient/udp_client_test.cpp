#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/testing.hpp"
#include "tools/radiosim/radio.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::udpCommands::udpClient {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::Bytes;
using tools::radiosim::Radio;

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

std::unique_ptr<UdpClient> Bound(int radioPort, int readBuffer = 0) {
  auto c = UdpClient::NewUdpClient(0, Addr(radioPort), true, readBuffer, "127.0.0.1");
  EXPECT_TRUE(c);
  EXPECT_TRUE((*c)->Open());
  return std::move(*c);
}

// Runs the receive loop as the owner would and tells when it has ended.
struct Loop {
  explicit Loop(UdpClient& c, common::Context ctx = common::Context::Background())
      : thread([&c, ctx, this] {
          c.Receive(ctx);
          ended.store(true);
        }) {}
  std::atomic<bool> ended{false};
  std::jthread thread;
};

Bytes Recv(UdpClient& c) {
  auto d = c.ReceivedChan().RecvFor(5s);
  EXPECT_TRUE(d);
  return d ? *d : Bytes{};
}

// The function form: each datagram that the queue would get, in order, on the loop's own thread;
// the end of the context ends the loop.
TEST(UdpClient, ReceiveEachHandsTheDatagramsToTheFunction) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  auto c = Bound(radio.CommandPort());
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  common::Chan<Bytes> got(8);
  std::thread::id handler;
  std::jthread loop([&, ctx = ctx] {
    c->ReceiveEach(ctx, [&](std::span<const uint8_t> d) {
      handler = std::this_thread::get_id();
      EXPECT_TRUE(got.TrySend(Bytes(d.begin(), d.end())));
    });
  });
  const int port = c->LocalPort();
  radio.SendFromSecond({0xBA, 0xD0}, port);    // other IP address: dropped
  radio.SendCommand(Bytes(2049, 0x44), port);  // longer than the buffer: dropped
  radio.SendCommand({0x01}, port);
  radio.SendCommand(Bytes(2048, 0x33), port);
  EXPECT_EQ(*got.RecvFor(5s), Bytes{0x01});
  EXPECT_EQ(*got.RecvFor(5s), Bytes(2048, 0x33));
  cancel();
  const std::thread::id loopId = loop.get_id();
  loop.join();
  EXPECT_EQ(handler, loopId);
  EXPECT_EQ(got.Len(), 0u);
}

TEST(UdpClient, OpenStatesAndWriteErrors) {
  auto made = UdpClient::NewUdpClient(0, "127.0.0.1:9", true, 0, "127.0.0.1");
  ASSERT_TRUE(made);
  UdpClient& c = **made;
  EXPECT_EQ(c.LocalPort(), 0);
  const uint8_t one = 1;
  auto before = c.Write(std::span<const uint8_t>(&one, 1));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "udpClient is closed, or nil data");

  ASSERT_TRUE(c.Open());
  EXPECT_GT(c.LocalPort(), 0);
  auto nil = c.Write(std::span<const uint8_t>());
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "udpClient is closed, or nil data");
  EXPECT_EQ(c.Open().error().Message(), "UdpClient already open");

  ASSERT_TRUE(c.Close());
  EXPECT_EQ(c.Open().error().Message(), "UdpClient already open");
  EXPECT_FALSE(c.Write(std::span<const uint8_t>(&one, 1)));

  EXPECT_FALSE(UdpClient::NewUdpClient(0, "no-port", true, 0));
  EXPECT_FALSE(UdpClient::NewUdpClient(0, "no.such.host.invalid:5", true, 0));
}

TEST(UdpClient, BoundModeKeepsOnlyTheRadiosAddressAndPort) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  auto c = Bound(radio.CommandPort());
  logs::Capture cap;
  Loop loop(*c);
  const int port = c->LocalPort();
  radio.SendFromSecond({0xBA, 0xD0}, port);    // other IP address: dropped
  radio.SendStream({0x02}, port);              // radio's IP, other port: dropped
  radio.SendCommand({0x01}, port);             // the radio's own port: queued
  radio.SendCommand({}, port);                 // empty: not queued
  radio.SendCommand(Bytes(2048, 0x33), port);  // whole
  radio.SendCommand(Bytes(2049, 0x44), port);  // longer than the buffer: dropped
  radio.SendCommand({0x03}, port);
  EXPECT_EQ(Recv(*c), Bytes{0x01});
  EXPECT_EQ(Recv(*c), Bytes(2048, 0x33));
  EXPECT_EQ(Recv(*c), Bytes{0x03});
  EXPECT_EQ(c->ReceivedChan().Len(), 0u);
  EXPECT_EQ(cap.Count("dropped datagram longer than 2048 bytes"), 1u);

  // Writes go to the radio's address.
  const Bytes frame = tools::radiosim::EncodeFrame({0xFF32, 5, 0, 0, {}});
  ASSERT_TRUE(c->Write(frame));
  ASSERT_TRUE(radio.AwaitRequests(1));
  EXPECT_EQ(radio.Requests()[0], frame);
  ASSERT_TRUE(c->Close());
  loop.thread.join();
  EXPECT_TRUE(loop.ended);
}

// Batches go out as the datagrams they hold, in order, in bound and in connected mode: runs of
// one size (longer than one segmented send may carry among them), sizes that change, and one
// alone at the end.
TEST(UdpClient, WriteBatchSendsEachDatagramInOrder) {
  std::vector<Bytes> batch;
  for (uint8_t i = 0; i < 3; ++i) batch.push_back(Bytes(5, i));
  batch.push_back({0xEE, 0xEF});
  for (uint8_t i = 0; i < 70; ++i) batch.push_back(Bytes(4, static_cast<uint8_t>(0x40 + i)));
  batch.push_back(Bytes(1200, 0x77));
  batch.push_back(Bytes(1200, 0x78));
  batch.push_back({0x01});
  std::vector<std::span<const uint8_t>> views(batch.begin(), batch.end());
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "bound");
    Radio radio;
    ASSERT_TRUE(radio.Start());
    auto made = UdpClient::NewUdpClient(0, Addr(radio.StreamPort()), !connected, 0, "127.0.0.1");
    ASSERT_TRUE(made);
    UdpClient& c = **made;
    ASSERT_TRUE(c.Open());
    for (size_t done = 0; done < views.size();) {
      auto n = c.WriteBatch(std::span(views).subspan(done));
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_GT(*n, 0u);
      done += *n;
    }
    ASSERT_TRUE(radio.AwaitStreamReplies(batch.size()));
    EXPECT_EQ(radio.StreamReplies(), batch);
    ASSERT_TRUE(c.Close());
  }
}

TEST(UdpClient, ConnectedModeSixthReadErrorEndsTheLoop) {
  // A connected socket towards a closed port reports each ICMP refusal on its next read.
  Radio radio;
  ASSERT_TRUE(radio.Start());
  const int closedPort = radio.StreamPort();
  radio.Stop();
  auto made = UdpClient::NewUdpClient(0, Addr(closedPort), false, 0);
  ASSERT_TRUE(made);
  UdpClient& c = **made;
  ASSERT_TRUE(c.Open());
  logs::Capture cap;
  Loop loop(c);
  const uint8_t ping = 1;
  for (size_t i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(loop.ended.load());
    (void)c.Write(std::span<const uint8_t>(&ping, 1));
    ASSERT_TRUE(cap.AwaitCount("Error wait udp frame", i));
    EXPECT_EQ(cap.Count("Error wait udp frame"), i);
  }
  loop.thread.join();
  EXPECT_TRUE(loop.ended);
  EXPECT_EQ(cap.Count("Stop receiving udp packet"), 1u);
}

TEST(UdpClient, CloseReleasesAWaitForRoomInAFullQueue) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  auto c = Bound(radio.CommandPort(), 1 << 20);
  Loop loop(*c);
  for (size_t i = 0; i < kQueueSize + 20; ++i)
    radio.SendCommand({static_cast<uint8_t>(i)}, c->LocalPort());
  ASSERT_TRUE(
      common::testing::AwaitLen(c->ReceivedChan(), [](size_t n) { return n >= kQueueSize; }));
  ASSERT_EQ(c->ReceivedChan().Len(), kQueueSize);
  EXPECT_FALSE(loop.ended.load());
  ASSERT_TRUE(c->Close());  // returns only once the loop has left
  loop.thread.join();
  EXPECT_TRUE(loop.ended.load());
  // Nothing was dropped: the oldest datagrams are still there in order.
  EXPECT_EQ(Recv(*c), Bytes{0});
  EXPECT_EQ(Recv(*c), Bytes{1});
}

TEST(UdpClient, EndedContextStopsAnIdleLoopAtOnce) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  auto c = Bound(radio.CommandPort());
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  Loop loop(*c, ctx);
  const auto start = std::chrono::steady_clock::now();
  cancel();
  loop.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

}  // namespace
}  // namespace vesk::udpCommands::udpClient
