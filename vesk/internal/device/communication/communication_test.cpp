#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/radio.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/communication/data_sender.hpp"
#include "vesk/internal/device/communication/event_listener.hpp"
#include "vesk/internal/device/communication/test_support.hpp"
#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/udpCommands/hex.hpp"

namespace vesk::device::communication {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::Bytes;
using tools::radiosim::Radio;
using udpCommands::NewStreamKey;
using udpCommands::udpClient::UdpClient;

std::unique_ptr<UdpClient> ClientTo(int port) {
  auto c = UdpClient::NewUdpClient(0, "127.0.0.1:" + std::to_string(port), true, 0, "127.0.0.1");
  EXPECT_TRUE(c);
  return std::move(*c);
}

using testing::NewQueue;

Bytes Stream(uint16_t cmd, uint8_t channel, uint16_t count = 0) {
  const Bytes payload = {0xAB, static_cast<uint8_t>(count)};
  return tools::radiosim::EncodeStream(0xFF22, cmd, count, 1, channel, payload);
}

// A stream listener on a radio's stream socket with its Process task running.
struct StreamRig {
  StreamRig() {
    EXPECT_TRUE(radio.Start());
    listener = std::make_unique<DataListener>(ClientTo(radio.StreamPort()));
    listener->Bind();
    port = listener->Udp().LocalPort();
    auto [c, cancel] = common::WithCancel(common::Context::Background());
    stop = cancel;
    task = std::jthread([this, c] { listener->Process(c); });
  }
  ~StreamRig() {
    stop();
    task.join();
    listener->Close();
  }
  // Sends d, then a marker datagram that a plain subscription answers, and waits for that
  // answer: everything d caused has happened by then.
  void SendAndSettle(const Bytes& d) {
    const size_t before = radio.StreamReplies().size();
    radio.SendStream(d, port);
    radio.SendStream(Stream(kMarker, 0), port);
    ASSERT_TRUE(radio.AwaitStreamReplies(before + 1));
    // Wait until the marker's answer is the last one.
    ASSERT_TRUE(radio.AwaitStreamReplies([](const std::vector<Bytes>& r) {
      return !r.empty() && r.back() == MarkerAnswer();
    })) << "marker not answered";
  }
  static Bytes MarkerAnswer() { return Bytes{0, 0, 0x99, 0x09, 0, 0, 0, 0, 0, 0}; }
  // Replies other than the marker's.
  std::vector<Bytes> Answers() const {
    std::vector<Bytes> out;
    for (auto& r : radio.StreamReplies()) {
      if (r != MarkerAnswer()) out.push_back(r);
    }
    return out;
  }
  static constexpr uint16_t kMarker = 0x0999;

  Radio radio;
  std::unique_ptr<DataListener> listener;
  int port = 0;
  common::CancelFunc stop;
  std::jthread task;
  QueuePtr markerQueue = NewQueue(4096);
};

TEST(DataListener, RoutesByCommandAndChannelAndAnswersOnce) {
  StreamRig rig;
  rig.listener->Receive(NewStreamKey(StreamRig::kMarker), rig.markerQueue);
  auto any = NewQueue();
  auto two = NewQueue();
  rig.listener->Receive(NewStreamKey(0x0010), any);
  rig.listener->ReceiveChannel(NewStreamKey(0x0010), 2, two);

  logs::Capture cap;
  rig.SendAndSettle(Stream(0x0010, 2, 1));
  rig.SendAndSettle(Stream(0x0010, 3, 2));
  rig.SendAndSettle(Bytes(9, 0x10));        // short: logged, not delivered, not answered
  rig.SendAndSettle(Stream(0x0077, 2, 3));  // nobody subscribed: silent

  ASSERT_EQ(any->Len(), 2u);
  ASSERT_EQ(two->Len(), 1u);
  auto a1 = any->TryRecv();
  auto t1 = two->TryRecv();
  EXPECT_EQ(*a1, Stream(0x0010, 2, 1));
  EXPECT_EQ(*t1, *a1);
  EXPECT_NE(a1->data(), t1->data());  // each subscriber has its own copy
  EXPECT_EQ(*any->TryRecv(), Stream(0x0010, 3, 2));
  // One plain answer per matching datagram: the key's 10 bytes.
  const Bytes key = {0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rig.Answers(), (std::vector<Bytes>{key, key}));
  EXPECT_EQ(cap.Count("error while reading udp packet"), 1u);
}

// A key whose answer has no bytes, as a closed transmit queue gives.
class NoBytesAnswer final : public udpCommands::Command {
 public:
  explicit NoBytesAnswer(uint16_t cmdId) : key_(NewStreamKey(cmdId)) {}
  std::span<const uint8_t> Bytes() override { return {}; }
  const udpCommands::Field& Field() const override { return key_->Field(); }
  uint32_t FieldSize() const override { return 0; }
  const udpCommands::StreamHeader& Header() const override { return key_->Header(); }
  uint32_t HeaderSize() const override { return key_->HeaderSize(); }

 private:
  udpCommands::CommandPtr key_;
};

TEST(DataListener, AnswerSourceAndAcknowledgements) {
  StreamRig rig;
  rig.listener->Receive(NewStreamKey(StreamRig::kMarker), rig.markerQueue);
  auto q = NewQueue();
  int calls = 0;
  // A conditioned subscription after a plain one is the answer source; declining writes nothing.
  rig.listener->Receive(NewStreamKey(0x0020), q);
  rig.listener->ReceiveWithCondition(
      [&](std::span<const uint8_t> d) {
        ++calls;
        return std::pair{NewStreamKey(0x0A00 | d[6]), d[6] % 2 == 1};
      },
      NewStreamKey(0x0020), q);
  rig.SendAndSettle(Stream(0x0020, 0, 2));
  rig.SendAndSettle(Stream(0x0020, 0, 3));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rig.Answers(), (std::vector<Bytes>{{0, 0, 0x03, 0x0A, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(q->Len(), 4u);  // the same queue subscribed twice gets two copies

  // StopReceiving removes both adjacent entries.
  rig.listener->StopReceiving(nullptr, q);
  rig.SendAndSettle(Stream(0x0020, 0, 4));
  EXPECT_EQ(q->Len(), 4u);

  // An acks entry answers with no subscription at all; the second Acknowledge replaces the first.
  rig.listener->Acknowledge(NewStreamKey(0x0030), [](std::span<const uint8_t>) {
    return std::pair{NewStreamKey(0x0B01), true};
  });
  rig.listener->Acknowledge(NewStreamKey(0x0030), [](std::span<const uint8_t>) {
    return std::pair{NewStreamKey(0x0B02), true};
  });
  rig.SendAndSettle(Stream(0x0030, 0, 5));
  EXPECT_EQ(rig.Answers().back(), (Bytes{0, 0, 0x02, 0x0B, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rig.Answers().size(), 2u);
  // An answer with no bytes is not sent, nor tried: no empty datagram, no write error.
  logs::Capture cap;
  rig.listener->Receive(std::make_shared<NoBytesAnswer>(0x0040), q);
  rig.SendAndSettle(Stream(0x0040, 0, 6));
  EXPECT_EQ(rig.Answers().size(), 2u);
  EXPECT_EQ(cap.Count("error while writing udp packet"), 0u);
  EXPECT_EQ(q->Len(), 5u);
}

TEST(DataListener, FullSubscriberLosesOnlyItsCopy) {
  StreamRig rig;
  rig.listener->Receive(NewStreamKey(StreamRig::kMarker), rig.markerQueue);
  auto small = NewQueue(1);
  auto big = NewQueue(8);
  rig.listener->Receive(NewStreamKey(0x0040), small);
  rig.listener->Receive(NewStreamKey(0x0040), big);
  logs::Capture cap;
  for (uint16_t i = 0; i < 3; ++i) rig.SendAndSettle(Stream(0x0040, 0, i));
  EXPECT_EQ(small->Len(), 1u);
  EXPECT_EQ(big->Len(), 3u);
  EXPECT_EQ(cap.Count("dropped udp packet from subscriber"), 2u);
  EXPECT_EQ(rig.Answers().size(), 3u);
}

// Stream datagrams forged from another port of the radio's address (here its command socket)
// reach no subscriber and get no answer; the radio's own stream socket's do.
TEST(DataListener, DatagramsFromAnotherPortOfTheRadioAreIgnored) {
  StreamRig rig;
  rig.listener->Receive(NewStreamKey(StreamRig::kMarker), rig.markerQueue);
  auto q = NewQueue();
  rig.listener->Receive(NewStreamKey(0x0040), q);
  for (uint16_t i = 0; i < 5; ++i) rig.radio.SendCommand(Stream(0x0040, 0, i), rig.port);
  rig.SendAndSettle(Stream(0x0040, 0, 9));
  ASSERT_EQ(q->Len(), 1u);
  EXPECT_EQ((*q->TryRecv())[6], 9) << "only the radio's own datagram";
  EXPECT_EQ(rig.Answers().size(), 1u);
}

// 200k datagrams a second for 20 s of the injected clock, of each kind a site logs: short ones,
// ones a full subscriber loses, and answers and acknowledgements that cannot be written. Each
// site logs 36 lines in 10 s and the count of the rest.
TEST(DataListener, AFloodLeavesAFewLinesPerSite) {
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  DataListener listener(ClientTo(9));  // never opened: every answer fails to go out
  auto full = NewQueue(1);
  listener.Receive(NewStreamKey(0x0040), full);
  listener.Acknowledge(NewStreamKey(0x0050), [](std::span<const uint8_t>) {
    return std::pair<CommandPtr, bool>{NewStreamKey(0x0051), true};
  });
  const Bytes kinds[] = {Bytes(9, 0xFF), Stream(0x0040, 0), Stream(0x0050, 0)};
  constexpr int kSeconds = 20;
  constexpr int kPerSecond = 200000 / 20;  // a twentieth of the rate: the lines depend on time
  for (int i = 0; i < kSeconds * kPerSecond; ++i) {
    listener.Handle(kinds[i % std::size(kinds)]);
    if (i % kPerSecond == kPerSecond - 1) clock.Advance(1s);
  }
  for (const char* site : {"error while reading udp packet", "dropped udp packet from subscriber",
                           "error while writing udp packet", "DataListener:Process:write ack"}) {
    SCOPED_TRACE(site);
    const auto lines = cap.AtSiteOf(site);
    EXPECT_EQ(lines.written, 36u * kSeconds / 10);
    EXPECT_GT(lines.leftOut, 0u);
  }
}

TEST(DataListener, MalformedDatagramsDoNotCrash) {
  StreamRig rig;
  rig.listener->Receive(NewStreamKey(StreamRig::kMarker), rig.markerQueue);
  rig.listener->Receive(NewStreamKey(0x0050), NewQueue());
  const std::vector<Bytes> cases = {
      {},
      {0x01},
      Bytes(9, 0xFF),
      Bytes(10, 0),
      Bytes(2048, 0x50),
      Stream(0x0050, 255),
      tools::radiosim::EncodeStream(0, 0x0050, 0, 0, 0, Bytes(1200, 7)),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size());
    rig.SendAndSettle(c);
  }
}

TEST(EventListener, DispatchByCommandId) {
  EventListener events;
  auto full = NewQueue(1);
  auto other = NewQueue(4);
  auto third = NewQueue(4);
  ASSERT_TRUE(full->TrySend({}));
  events.Receive(NewStreamKey(24), full);
  events.Receive(NewStreamKey(24), other);
  events.ReceiveWithCondition(nullptr, NewStreamKey(11), third);

  logs::Capture cap;
  events.Dispatch(std::vector<uint8_t>{0x32, 0xFF, 24});  // 3 bytes: ignored, no line
  EXPECT_EQ(cap.Lines().size(), 0u);
  // Bad CRC or foreign product: this plain component passes them on.
  Bytes bad = tools::radiosim::EncodeFrame({0x1234, 24, 0, 0, {1, 2}});
  bad[14] ^= 1;
  events.Dispatch(bad);
  EXPECT_EQ(other->Len(), 1u);
  EXPECT_EQ(*other->TryRecv(), bad);
  EXPECT_EQ(cap.Messages("full"),
            std::vector<std::string>{
                "EventListener:Dispatch:subscriber of cmd 24 is full, frame dropped"});
  events.Dispatch(tools::radiosim::ButtonsFrame(0xFF32, 5));
  EXPECT_EQ(third->Len(), 1u);

  events.StopReceiving(nullptr, other);
  events.Dispatch(bad);
  EXPECT_EQ(other->Len(), 0u);
}

// A plain command sender on a radio's command socket, its Process task on a manual clock.
struct SenderRig {
  explicit SenderRig(CommandSenderConfig config = {}) {
    EXPECT_TRUE(radio.Start());
    config.clock = &clock;
    sender = std::make_unique<CommandSender>(ClientTo(radio.CommandPort()), config);
    EXPECT_TRUE(sender->Connect());
    auto [c, cancel] = common::WithCancel(common::Context::Background());
    stop = cancel;
    task = std::jthread([this, c] { sender->Process(c); });
  }
  ~SenderRig() {
    stop();
    task.join();
    sender->Close();
  }
  Bytes Request(uint16_t cmd, Bytes payload = {}) {
    return tools::radiosim::EncodeFrame({radio.Product(), cmd, 0, 0, std::move(payload)});
  }
  Bytes Answer(uint16_t cmd, Bytes payload) {
    return tools::radiosim::EncodeFrame({radio.Product(), cmd, 0, 0, std::move(payload)});
  }
  // Calls SendCommandWithAnswer on a task of its own.
  struct Call {
    std::optional<Datagram> result;
    std::jthread thread;
  };
  std::unique_ptr<Call> Async(Bytes frame) {
    auto call = std::make_unique<Call>();
    Call* raw = call.get();
    call->thread =
        std::jthread([this, raw, frame] { raw->result = sender->SendCommandWithAnswer(frame); });
    return call;
  }

  common::ManualClock clock;
  Radio radio;
  std::unique_ptr<CommandSender> sender;
  common::CancelFunc stop;
  std::jthread task;
};

TEST(CommandSender, AnswerSkipsOtherProductsAndTakesShortReplies) {
  SenderRig rig;
  tools::radiosim::Reply withNoise;
  withNoise.payload = {7, 7};
  withNoise.before = {tools::radiosim::EncodeFrame({0x1234, 5, 0, 0, {9}})};  // other product
  rig.radio.Script(5, {withNoise});
  auto answer = rig.sender->SendCommandWithAnswer(rig.Request(5));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, rig.Answer(5, {7, 7}));

  tools::radiosim::Reply tiny;
  tiny.raw = Bytes{0xDE, 0xAD, 0x01};
  rig.radio.Script(6, {tiny});
  EXPECT_EQ(rig.sender->SendCommandWithAnswer(rig.Request(6)), (Bytes{0xDE, 0xAD, 0x01}));

  // No CRC check here: a reply with a bad CRC is still the reply.
  tools::radiosim::Reply badCrc;
  badCrc.payload = {1};
  badCrc.badCrc = true;
  rig.radio.Script(8, {badCrc});
  auto bad = rig.sender->SendCommandWithAnswer(rig.Request(8));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->size(), 19u);
}

TEST(CommandSender, TwoHundredMillisecondRuleAndStaleReplies) {
  SenderRig rig;
  tools::radiosim::Reply lost;
  lost.lose = true;
  tools::radiosim::Reply fresh;
  fresh.payload = {0xF2};
  rig.radio.Script(9, {lost, fresh});
  logs::Capture cap;

  auto call = rig.Async(rig.Request(9));
  ASSERT_TRUE(rig.radio.AwaitRequests(1));
  ASSERT_TRUE(rig.clock.AwaitPending(2));  // the caller's answer wait and the 200 ms reply wait
  rig.clock.Advance(199ms);
  EXPECT_EQ(cap.Count("Timed out waiting for udp answer from server"), 0u);
  rig.clock.Advance(1ms);
  ASSERT_TRUE(rig.clock.AwaitPending(1));
  ASSERT_TRUE(cap.AwaitCount("Timed out waiting for udp answer from server", 1));
  EXPECT_EQ(cap.Count("Timed out waiting for udp answer from server"), 1u);
  rig.clock.Advance(800ms);
  call->thread.join();
  EXPECT_FALSE(call->result);
  EXPECT_EQ(cap.Count("timed out waiting for answer"), 1u);

  // The late reply arrives now and waits in the socket's queue; the next command drains it
  // and gets its own reply, not the stale one.
  rig.radio.SendCommand(rig.Answer(9, {0x57}));
  ASSERT_TRUE(common::testing::AwaitLen(
      rig.sender->Udp().ReceivedChan(), [](size_t n) { return n > 0; },
      common::testing::kDeadline));
  auto next = rig.sender->SendCommandWithAnswer(rig.Request(9));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, rig.Answer(9, {0xF2}));
  EXPECT_EQ(cap.Count("drained stale datagram"), 1u);
}

TEST(CommandSender, ReplyAfterTheCallerGaveUpIsDiscarded) {
  CommandSenderConfig config;
  config.answerWait = 100ms;  // the caller gives up while the reply wait still runs
  SenderRig rig(config);
  tools::radiosim::Reply lost;
  lost.lose = true;
  tools::radiosim::Reply fresh;
  fresh.payload = {0xF3};
  rig.radio.Script(10, {lost, fresh});
  logs::Capture cap;

  auto call = rig.Async(rig.Request(10));
  ASSERT_TRUE(rig.radio.AwaitRequests(1));
  // The caller's answer wait and the frame's reply wait: the caller's wait for queue room may
  // still be armed beside the reply wait for a moment, and advancing then would leave the
  // answer wait armed after the clock had passed it.
  ASSERT_TRUE(rig.clock.AwaitArmed({100ms, 200ms}));
  rig.clock.Advance(100ms);
  call->thread.join();
  EXPECT_FALSE(call->result);
  rig.radio.SendCommand(rig.Answer(10, {0x57}));
  ASSERT_TRUE(cap.AwaitCount("reply after its caller gave up, discarded", 1));
  EXPECT_EQ(cap.Count("reply after its caller gave up, discarded"), 1u);

  auto next = rig.sender->SendCommandWithAnswer(rig.Request(10));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, rig.Answer(10, {0xF3}));
}

TEST(CommandSender, PlainCommandsInOrderWithTheirReplyWait) {
  SenderRig rig;
  tools::radiosim::Reply lost;
  lost.lose = true;
  rig.radio.Script(20, {lost});
  logs::Capture cap;
  rig.sender->SendCommand(rig.Request(20, {1}));
  rig.sender->SendCommand(rig.Request(21, {2}));
  ASSERT_TRUE(rig.radio.AwaitRequests(1));
  ASSERT_TRUE(rig.clock.AwaitPending(1));
  EXPECT_EQ(rig.radio.Requests().size(), 1u);  // the second waits for the first's reply wait
  rig.clock.Advance(200ms);
  ASSERT_TRUE(rig.radio.AwaitRequests(2));
  EXPECT_EQ(rig.radio.Requests()[1], rig.Request(21, {2}));
  EXPECT_EQ(cap.Count("Timed out waiting for udp answer from server"), 1u);
}

TEST(CommandSender, FlushWaitsForTheQueuedFramesOnly) {
  SenderRig rig;
  tools::radiosim::Reply lost;
  lost.lose = true;
  rig.radio.Script(30, {lost});
  rig.sender->SendCommand(rig.Request(30));
  rig.sender->SendCommand(rig.Request(31));
  // The first frame's reply wait holds the second back, so Flush must still be waiting.
  std::atomic<bool> flushed = false;
  std::jthread flusher([&] { flushed = rig.sender->Flush(common::Context::Background()); });
  ASSERT_TRUE(rig.clock.AwaitPending(1));
  EXPECT_FALSE(flushed);
  rig.clock.Advance(200ms);
  flusher.join();
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(rig.radio.AwaitRequests(2));
  EXPECT_TRUE(rig.sender->Flush(common::Context::Background())) << "nothing queued";

  // A loop that has ended never takes the frame: Flush gives up with its context.
  rig.stop();
  rig.task.join();
  rig.sender->SendCommand(rig.Request(32));
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  cancel();
  EXPECT_FALSE(rig.sender->Flush(ctx));
  rig.task = std::jthread([] {});
}

TEST(CommandSender, MalformedRepliesTable) {
  SenderRig rig;
  using tools::radiosim::Reply;
  struct Case {
    const char* name;
    Reply reply;
    bool answered;  // taken as the reply, else skipped until the wait ends
  };
  auto make = [](auto edit) {
    Reply r;
    r.payload = {1, 2, 3, 4};
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"two bytes", make([](Reply& r) {
         r.raw = Bytes{0x32, 0xFF};
       }),
       true},
      {"cut header", make([](Reply& r) { r.size = 9; }), true},
      {"padded", make([](Reply& r) { r.size = 60; }), true},
      {"bad crc", make([](Reply& r) { r.badCrc = true; }), true},
      {"no crc", make([](Reply& r) { r.noCrc = true; }), true},
      {"wrong address", make([](Reply& r) { r.wrongAddress = true; }), true},
      {"duplicated", make([](Reply& r) { r.duplicates = 2; }), true},
      {"foreign product", make([](Reply& r) { r.foreignProduct = true; }), false},
      {"garbage", make([](Reply& r) { r.raw = Bytes(100, 0x5A); }), false},
  };
  uint16_t cmd = 40;
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.radio.Script(cmd, {c.reply});
    auto call = rig.Async(rig.Request(cmd));
    ASSERT_TRUE(rig.radio.AwaitRequests(++requests));
    if (!c.answered) {
      ASSERT_TRUE(rig.clock.AwaitPending(2));
      rig.clock.Advance(std::chrono::seconds(1));
    }
    call->thread.join();
    EXPECT_EQ(call->result.has_value(), c.answered);
    ++cmd;
  }
}

TEST(CommandSender, ProcessEndsWhileTheReceiveLoopWaitsForRoom) {
  // Between commands nobody reads the socket's queue; a flood fills it and parks the receive
  // loop on the full queue. Ending the context must still end Process and join that loop.
  Radio radio;
  ASSERT_TRUE(radio.Start());
  auto udp = UdpClient::NewUdpClient(0, "127.0.0.1:" + std::to_string(radio.CommandPort()), true,
                                     1 << 20, "127.0.0.1");
  ASSERT_TRUE(udp);
  CommandSender sender(std::move(*udp));
  ASSERT_TRUE(sender.Connect());
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::atomic<bool> ended{false};
  std::jthread task([&] {
    sender.Process(ctx);
    ended.store(true);
  });
  const int port = sender.Udp().LocalPort();
  for (size_t i = 0; i < udpCommands::udpClient::kQueueSize + 50; ++i)
    radio.SendCommand({1, 2, 3, 4}, port);
  ASSERT_TRUE(common::testing::AwaitLen(
      sender.Udp().ReceivedChan(), [](size_t n) { return n >= udpCommands::udpClient::kQueueSize; },
      common::testing::kDeadline));
  ASSERT_EQ(sender.Udp().ReceivedChan().Len(), udpCommands::udpClient::kQueueSize);
  cancel();
  task.join();
  EXPECT_TRUE(ended.load());
  sender.Close();
}

TEST(CommandSender, RealClockReplyDelays) {
  // The 200 ms rule on the system clock, with the radio answering late in real time.
  Radio radio;
  ASSERT_TRUE(radio.Start());
  CommandSenderConfig config;
  config.answerWait = 400ms;
  CommandSender sender(ClientTo(radio.CommandPort()), config);
  ASSERT_TRUE(sender.Connect());
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::jthread task([&sender, c = ctx] { sender.Process(c); });
  tools::radiosim::Reply quick;
  quick.payload = {1};
  quick.delay = 30ms;
  tools::radiosim::Reply late;
  late.payload = {2};
  late.delay = 350ms;
  radio.Script(50, {quick, late, quick});
  auto request = tools::radiosim::EncodeFrame({radio.Product(), 50, 0, 0, {}});
  auto first = sender.SendCommandWithAnswer(request);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->back(), 1);
  EXPECT_FALSE(sender.SendCommandWithAnswer(request));  // 350 ms is past the 200 ms wait
  // The late reply lands between commands and is drained; the third gets its own.
  ASSERT_TRUE(common::testing::AwaitLen(
      sender.Udp().ReceivedChan(), [](size_t n) { return n > 0; }, common::testing::kDeadline));
  auto third = sender.SendCommandWithAnswer(request);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->back(), 1);
  cancel();
  task.join();
  sender.Close();
}

TEST(CommandSender, FullQueueDropsWithoutWaiting) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  CommandSender sender(ClientTo(radio.CommandPort()));
  logs::Capture cap;
  for (int i = 0; i < 2048; ++i) sender.SendCommand({1});
  EXPECT_EQ(cap.Count("Command channel is full"), 0u);
  sender.SendCommand({2});
  EXPECT_EQ(cap.Messages("full"),
            std::vector<std::string>{"Command channel is full, dropping command"});
}

}  // namespace
}  // namespace vesk::device::communication
