/*
 * Tests the answer queue and its stream command, first alone and at the end over loopback with a
 * simulated radio. Packets carry their number in the header count and a fill byte in the samples,
 * so comparing whole packets shows order, loss and silencing at once. Calls meant to block run in
 * a task of their own, and the test waits for them with a limit. No idle answerer is set here, so
 * packets come from SetBytes alone.
 */
#include "vesk/internal/device/streams/transmit/tx_answer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/radio.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/udpCommands/hex.hpp"

namespace vesk::device::streams::transmit {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A 1210-byte packet whose header count is n and whose samples are all fill.
Bytes txPacket(uint16_t n, uint8_t fill = 0x77) {
  return tools::radiosim::EncodeStream(0xFF32, 65, n, 1, 0, Bytes(1200, fill));
}

TEST(QueueField, RefusesAnythingButWholePackets) {
  auto q = NewQueueField();
  // Nothing, a bare header, and one byte short of and beyond the 1210 that pass.
  for (size_t size : {size_t{0}, size_t{10}, size_t{1209}, size_t{1211}}) {
    SCOPED_TRACE(size);
    auto st = q->SetBytes(Bytes(size, 1));
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::Is(st.error(), ErrTxAnswerSize));
    EXPECT_EQ(st.error().Message(),
              "tx answer queue: want 1210 bytes, got " + std::to_string(size));
  }
  EXPECT_EQ(q->Len(), 0u);
  EXPECT_EQ(q->Size(), 1200u);
}

TEST(QueueField, HandsOutInOrderAndDropsBeyondCapacity) {
  logs::Capture cap;
  auto q = NewQueueField();
  for (size_t i = 0; i < kQueueFieldCapacity; ++i) {
    ASSERT_TRUE(q->SetBytes(txPacket(static_cast<uint16_t>(i))));
  }
  EXPECT_EQ(cap.Count("Queue field is full"), 0u);
  // The 2049th is dropped, logged at DEBUG, and still a success.
  EXPECT_TRUE(q->SetBytes(txPacket(9999)));
  EXPECT_EQ(cap.Messages("Queue field"), std::vector<std::string>{"Queue field is full, skip msg"});
  EXPECT_EQ(cap.Count("[DEBUG]"), 1u);
  EXPECT_EQ(q->Len(), kQueueFieldCapacity);
  // Taking them all back shows that the newest packet was dropped, not the oldest: counts 0 to
  // 2047 come out and 9999 does not.
  for (size_t i = 0; i < kQueueFieldCapacity; ++i) {
    ASSERT_EQ(q->Bytes(), txPacket(static_cast<uint16_t>(i)));
  }
  EXPECT_EQ(q->Len(), 0u);
}

TEST(UserAudio, IsTheTransmitStreamCommand) {
  auto field = NewQueueField();
  auto ua = NewUserAudio(0xFF32, 65, field);
  EXPECT_EQ(ua->Header(), udpCommands::StreamHeader(0xFF32, 65, 0, 0, 0, 0));
  EXPECT_EQ(ua->HeaderSize(), 10u);
  EXPECT_EQ(ua->FieldSize(), 1200u);
  // Compared by address: the command must hand out the very queue it was given, not a copy.
  EXPECT_EQ(&ua->Field(), field.get());
  ASSERT_TRUE(ua->Field().SetBytes(txPacket(3)));
  const auto got = ua->Bytes();
  EXPECT_EQ(Bytes(got.begin(), got.end()), txPacket(3));
}

TEST(UserAudio, BytesWaitsForThePacketAndCloseReleasesIt) {
  auto ua = NewUserAudio(0xFF32, 65, NewQueueField());
  auto waiting = std::async(std::launch::async, [&] {
    auto b = ua->Bytes();
    // Copied out because the span points into the command's own buffer, which the next Bytes call
    // replaces.
    return Bytes(b.begin(), b.end());
  });
  // A timeout is the wanted result: with nothing queued, Bytes must still be waiting after 20 ms.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(ua->Field().SetBytes(txPacket(5)));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), txPacket(5));

  // Closed: what was queued still comes out, then Bytes no longer waits.
  ASSERT_TRUE(ua->Field().SetBytes(txPacket(6)));
  // The outcome does not depend on timing: whether Close comes before, between or during the two
  // calls, the first gets packet 6 and the second an empty result.
  auto blocked = std::async(std::launch::async, [&] {
    (void)ua->Bytes();  // takes packet 6
    return ua->Bytes().size();
  });
  ua->Close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0u);
  EXPECT_TRUE(ua->Field().SetBytes(txPacket(7)));  // dropped: nobody will fetch it
  EXPECT_EQ(ua->Bytes().size(), 0u);
}

TEST(UserAudio, ClearSilencesQueuedPacketsButKeepsOneAnswerEach) {
  auto ua = NewUserAudio(0xFF32, 65, NewQueueField());
  ASSERT_TRUE(ua->Field().SetBytes(txPacket(1)));
  ASSERT_TRUE(ua->Field().SetBytes(txPacket(2)));
  ua->Clear();
  EXPECT_EQ(ua->Field().Len(), 2u);
  // Both counts, 1 and 2, survive with zero samples behind them, so each request still gets its
  // own answer.
  for (uint16_t n : {1, 2}) {
    SCOPED_TRACE(n);
    const auto got = ua->Bytes();
    EXPECT_EQ(Bytes(got.begin(), got.end()), txPacket(n, 0x00));
  }
}

// Over loopback: the listener delivers each transmit request and answers it with the packet a
// stand-in transmitter queues for exactly that request.
TEST(UserAudio, AnswersTheSimulatedRadiosTransmitRequests) {
  tools::radiosim::Radio radio;
  ASSERT_TRUE(radio.Start());
  auto udp = udpCommands::udpClient::UdpClient::NewUdpClient(
      0, "127.0.0.1:" + std::to_string(radio.StreamPort()), true, 0, "127.0.0.1");
  ASSERT_TRUE(udp);
  communication::DataListener listener(std::move(*udp));
  listener.Bind();
  const int port = listener.Udp().LocalPort();

  auto ua = NewUserAudio(0xFF32, 65, NewQueueField());
  auto requests = std::make_shared<communication::Queue>(12);
  listener.Receive(ua, requests);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::jthread loop([&listener, c = ctx] { listener.Process(c); });
  std::jthread transmitter([&, c = ctx] {
    while (auto req = requests->Recv(c)) {
      Bytes p = txPacket(0, 0x33);
      std::copy_n(req->begin(), 10, p.begin());  // the request's header
      // Written after the copy, which would overwrite it: 1200 is 0x04B0, low byte first.
      p[4] = 0xB0;                               // LengthData 1200
      p[5] = 0x04;
      (void)ua->Field().SetBytes(p);
    }
  });

  // Counts 40 to 43 let the replies be matched to their requests.
  for (uint16_t n = 40; n < 44; ++n) {
    radio.SendStream(tools::radiosim::EncodeStream(0xFF32, 65, n, 1, 0, {}), port);
  }
  ASSERT_TRUE(radio.AwaitStreamReplies(4, 10s));
  const auto replies = radio.StreamReplies();
  ASSERT_EQ(replies.size(), 4u);
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].size(), kTxPacketSize);
    // Product, command 65, length 1200, then the request's count.
    EXPECT_EQ(Bytes(replies[i].begin(), replies[i].begin() + 6),
              udpCommands::FromHex("32 FF 41 00 B0 04"));
    // The count is at bytes 6 and 7, low byte first; the shift binds tighter than the or, so reply
    // 0 must give 40 and reply 3 must give 43.
    EXPECT_EQ(replies[i][6] | replies[i][7] << 8, 40 + static_cast<int>(i));
    EXPECT_EQ(replies[i][1209], 0x33);
  }
  // Cancel and Close both come before the joins: Bytes does not watch the context, so joining the
  // loop first could wait for good.
  cancel();
  ua->Close();  // a listener still waiting for an answer must be able to end
  loop.join();
  transmitter.join();
  listener.Close();
}

}  // namespace
}  // namespace vesk::device::streams::transmit
