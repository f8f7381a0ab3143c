#include "vesk/internal/device/communication/data_listener_ftdi.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/ftdi/fake/fake_device.hpp"
#include "common/testing.hpp"
#include "vesk/internal/device/communication/test_support.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::communication {
namespace {

using namespace std::chrono_literals;
using udpCommands::NewStreamKey;

// n bytes of a pattern without any run of 0x55, with the sync at syncAt (none when -1).
Datagram Block(size_t n, int syncAt, uint8_t seed = 0) {
  Datagram b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i + seed) % 80);
  if (syncAt >= 0) std::fill_n(b.begin() + syncAt, 3, uint8_t{0x55});
  return b;
}

using testing::NewQueue;

std::vector<Datagram> Drain(Queue& q) {
  std::vector<Datagram> out;
  while (auto b = q.TryRecv()) out.push_back(std::move(*b));
  return out;
}

// A listener over a simulated device; Start runs its Process task.
struct Rig {
  explicit Rig(uint32_t readTimeoutMs = 10000, common::Duration retryPause = 1ms) {
    device = fake.Lib().Add("QZR02A1");
    auto [d, ok] = libftd::Open(0);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(d->SetTimeouts(readTimeoutMs, 200));
    listener = std::make_unique<DataListenerFtdi>(d, retryPause);
  }
  ~Rig() { Stop(); }
  void Start() {
    auto [c, cancel] = common::WithCancel(common::Context::Background());
    cancel_ = cancel;
    task = std::thread([this, c] { listener->Process(c); });
  }
  // Cancels and waits (bounded) for Process to return; the device is unplugged so that a
  // waiting read ends at once.
  void Stop() {
    if (!task.joinable()) return;
    cancel_();
    device->Unplug();
    task.join();
  }

  common::ftdi::fake::ScopedFake fake;
  std::shared_ptr<common::ftdi::fake::FakeDevice> device;
  std::unique_ptr<DataListenerFtdi> listener;
  common::CancelFunc cancel_;
  std::thread task;
};

TEST(DataListenerFtdi, DeliversEveryBlockAndResynchronisesAfterAMisalignedOne) {
  logs::Capture cap;
  Rig rig;
  auto router = NewQueue();
  auto tx = NewQueue();
  auto sensors = NewQueue();
  rig.listener->ReceiveChannel(NewStreamKey(0), 0, router);
  rig.listener->Receive(NewStreamKey(0x1F00), sensors);
  rig.listener->Receive(NewStreamKey(0), tx);

  struct Chunk {
    Datagram bytes;
    bool delivered;
  };
  const std::vector<Chunk> stream = {
      {Block(8192, 0, 1), true},    // aligned: no log, no extra read
      {Block(8192, 100, 2), true},  // sync at 100: 412 bytes skipped
      {Block(412, -1, 3), false},
      {Block(8192, -1, 4), true},  // no sync: 513 bytes skipped
      {Block(513, -1, 5), false},
      {Block(8192, 600, 6), true},  // past 512: the skip count is negative, nothing skipped
      {Block(8192, 0, 7), true},
  };
  std::vector<Datagram> want;
  for (const Chunk& p : stream) {
    rig.device->Push(p.bytes);
    if (p.delivered) want.push_back(p.bytes);
  }
  rig.Start();
  ASSERT_TRUE(rig.device->AwaitReads(8));  // the 8th read waits: all before it were handled
  EXPECT_EQ(rig.device->ReadSizes(),
            (std::vector<uint32_t>{8192, 8192, 412, 8192, 513, 8192, 8192, 8192}));
  EXPECT_EQ(Drain(*router), want);
  EXPECT_EQ(Drain(*tx), want);
  EXPECT_TRUE(Drain(*sensors).empty());
  EXPECT_EQ(cap.Messages("error header index"),
            (std::vector<std::string>{"error header index: 100", "error header index: -1",
                                      "error header index: 600"}));
  EXPECT_EQ(cap.Count("[ERROR]"), 3u);
}

// Read time-outs before the radio streams are no lost sync: the first block arrives whole.
TEST(DataListenerFtdi, EmptyReadsBeforeALateStreamLoseNothing) {
  logs::Capture cap;
  Rig rig(/*readTimeoutMs=*/1);
  auto router = NewQueue();
  rig.listener->Receive(NewStreamKey(0), router);
  rig.Start();
  ASSERT_TRUE(rig.device->AwaitReads(3));  // two reads timed out empty
  const Datagram first = Block(8192, 0, 1);
  rig.device->Push(first);
  auto got = router->RecvFor(common::testing::kDeadline);
  rig.Stop();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, first);
  EXPECT_TRUE(Drain(*router).empty()) << "empty reads are not delivered";
  for (uint32_t n : rig.device->ReadSizes()) EXPECT_EQ(n, 8192u) << "nothing skipped";
  EXPECT_EQ(cap.Count("error header index"), 0u);
}

TEST(DataListenerFtdi, FailedReadsAreLoggedAndRetried) {
  logs::Capture cap;
  Rig rig;
  auto router = NewQueue();
  rig.listener->Receive(NewStreamKey(0), router);
  rig.device->FailReads(2);
  const Datagram block = Block(8192, 0);
  rig.device->Push(block);
  rig.Start();
  ASSERT_TRUE(rig.device->AwaitReads(4));
  EXPECT_EQ(rig.device->ReadSizes(), (std::vector<uint32_t>{8192, 8192, 8192, 8192}));
  EXPECT_EQ(cap.Messages("failed to read"),
            (std::vector<std::string>{"failed to read data from device",
                                      "failed to read data from device"}));
  EXPECT_EQ(Drain(*router), std::vector<Datagram>{block});
}

TEST(DataListenerFtdi, EndsWithItsContextWhilePausingAfterAFailure) {
  Rig rig(10000, /*retryPause=*/1h);
  rig.device->FailReads(1000);
  rig.Start();
  ASSERT_TRUE(rig.device->AwaitReads(1));
  auto done = std::async(std::launch::async, [&] {
    rig.cancel_();
    rig.task.join();
  });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rig.device->ReadSizes().size(), 1u);
}

// The driver's close: End returns once the running loop (here pausing after a failed read) has
// returned, and a loop asked for afterwards reads nothing.
TEST(DataListenerFtdi, EndStopsTheRunningLoopAndEveryLaterOne) {
  Rig rig(10000, /*retryPause=*/1h);
  rig.device->FailReads(1000);
  rig.Start();
  ASSERT_TRUE(rig.device->AwaitReads(1));
  rig.listener->End();
  rig.task.join();
  rig.listener->Process(common::Context::Background());
  EXPECT_EQ(rig.device->ReadSizes().size(), 1u);
}

TEST(DataListenerFtdi, AfterItsContextEndsAWaitingReadDeliversNothing) {
  logs::Capture cap;
  Rig rig;
  auto router = NewQueue();
  rig.listener->Receive(NewStreamKey(0), router);
  rig.Start();
  ASSERT_TRUE(rig.device->AwaitReads(1));
  rig.cancel_();
  rig.device->Push(Block(8192, 0));  // completes the waiting read
  rig.task.join();
  EXPECT_EQ(rig.device->ReadSizes().size(), 1u);
  EXPECT_TRUE(Drain(*router).empty());
  EXPECT_EQ(cap.Count("[ERROR]"), 0u);
}

TEST(DataListenerFtdi, SubscriptionsCountOncePerEntryAndStopReceivingRemovesThemAll) {
  logs::Capture cap;
  Rig rig;
  auto twice = NewQueue();
  auto conditioned = NewQueue();
  auto full = NewQueue(1);
  ASSERT_TRUE(full->TrySend(Datagram{1}));
  rig.listener->Receive(NewStreamKey(0), twice);
  rig.listener->ReceiveChannel(NewStreamKey(0), 3, twice);  // the channel is not kept
  rig.listener->Receive(NewStreamKey(0), full);
  rig.listener->ReceiveWithCondition(
      [](std::span<const uint8_t>) -> std::pair<CommandPtr, bool> {
        ADD_FAILURE() << "the link is never answered";
        return {nullptr, false};
      },
      NewStreamKey(0), conditioned);
  rig.listener->Acknowledge(NewStreamKey(0), nullptr);
  const Datagram first = Block(8192, 0, 1);
  rig.device->Push(first);
  rig.Start();
  ASSERT_TRUE(rig.device->AwaitReads(2));
  EXPECT_EQ(Drain(*twice), (std::vector<Datagram>{first, first}));
  EXPECT_EQ(Drain(*conditioned), std::vector<Datagram>{first});
  EXPECT_EQ(Drain(*full), std::vector<Datagram>{Datagram{1}});  // lost when full

  rig.listener->StopReceiving(NewStreamKey(0), twice);
  const Datagram second = Block(8192, 0, 2);
  rig.device->Push(second);
  ASSERT_TRUE(rig.device->AwaitReads(3));
  EXPECT_TRUE(Drain(*twice).empty());
  EXPECT_EQ(Drain(*conditioned), std::vector<Datagram>{second});
  // full still holds the second block when the third comes.
  const Datagram third = Block(8192, 0, 3);
  rig.device->Push(third);
  ASSERT_TRUE(rig.device->AwaitReads(4));
  EXPECT_EQ(Drain(*full), std::vector<Datagram>{second});
  EXPECT_EQ(Drain(*conditioned), std::vector<Datagram>{third});
  // Each block a full queue lost is counted in its line.
  EXPECT_EQ(cap.Messages("DataListenerFtdi:deliver"),
            (std::vector<std::string>{
                "DataListenerFtdi:deliver:subscriber is full, 1 blocks dropped so far",
                "DataListenerFtdi:deliver:subscriber is full, 2 blocks dropped so far"}));
  EXPECT_EQ(cap.Count("[ERROR]"), 0u);
  EXPECT_TRUE(rig.device->Writes().empty());
}

}  // namespace
}  // namespace vesk::device::communication
