/*
 * Runs the listener on a real event dispatcher and sends more frames than its output queue holds.
 * The source wrapper remembers the queue the listener subscribed, since closing that queue is how
 * the test ends the Process task. Results are read only after the join, when nothing changes them
 * any more.
 */
#include "vesk/internal/device/buttons/listener.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tools/radiosim/frames.hpp"
#include "vesk/internal/device/communication/event_listener.hpp"

namespace vesk::device::buttons {
namespace {

using communication::AnswerCondition;
using communication::CommandPtr;
using communication::QueuePtr;

// The event listener, keeping its subscriber's queue: once the test closes it, the subscriber's
// task takes what is queued and returns.
class KeptQueue final : public communication::Listener {
 public:
  void Bind() override {}
  void Close() override {}
  void Process(const common::Context&) override {}
  void Receive(CommandPtr key, QueuePtr queue) override {
    // A copy is kept first, because the next line moves the queue away.
    subscriber = queue;
    events.Receive(std::move(key), std::move(queue));
  }
  void ReceiveWithCondition(AnswerCondition condition, CommandPtr key, QueuePtr queue) override {
    subscriber = queue;
    events.ReceiveWithCondition(std::move(condition), std::move(key), std::move(queue));
  }
  void StopReceiving(CommandPtr key, const QueuePtr& queue) override {
    events.StopReceiving(std::move(key), queue);
  }

  communication::EventListener events;
  QueuePtr subscriber;
};

TEST(ButtonListener, KeepsTheLatestAndQueuesAtMostFour) {
  KeptQueue source;
  auto listener = Listener::NewListener(source, udpCommands::kButtonsCmdId);
  ASSERT_TRUE(source.subscriber);
  listener->SetMapData([](uint32_t d) { return d * 10; });
  std::thread task([&listener] { listener->Process(common::Context::Background()); });

  source.events.Dispatch(std::vector<uint8_t>(21, 0));  // not 22 bytes: dropped
  for (uint32_t i = 1; i <= 5; ++i) {
    source.events.Dispatch(tools::radiosim::ButtonsFrame(0xFF32, i));
  }
  source.subscriber->Close();
  task.join();
  // The fifth frame found the queue full, yet it was stored: 5 * 10 = 50.
  ASSERT_EQ(listener->Value().Data, 50u);
  EXPECT_EQ(listener->Value().Device, 0xFF32);
  ASSERT_EQ(listener->Received().Len(), 4u);
  // The queue holds the oldest four states, 10, 20, 30 and 40, as nothing takes from it while the
  // frames arrive.
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(listener->Received().TryRecv()->Data, i * 10);
}

}  // namespace
}  // namespace vesk::device::buttons
