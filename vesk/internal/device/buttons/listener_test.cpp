#include "vesk/internal/device/buttons/listener.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing.hpp"
#include "tools/radiosim/frames.hpp"
#include "vesk/internal/device/communication/event_listener.hpp"

namespace vesk::device::buttons {
namespace {

TEST(ButtonListener, KeepsTheLatestAndQueuesAtMostFour) {
  communication::EventListener events;
  auto listener = Listener::NewListener(events, udpCommands::kButtonsCmdId);
  listener->SetMapData([](uint32_t d) { return d * 10; });
  auto [c, cancel] = common::WithCancel(common::Context::Background());
  std::jthread task([&listener, c] { listener->Process(c); });

  events.Dispatch(std::vector<uint8_t>(21, 0));  // not 22 bytes: dropped
  for (uint32_t i = 1; i <= 5; ++i) events.Dispatch(tools::radiosim::ButtonsFrame(0xFF32, i));
  ASSERT_TRUE(common::testing::WaitUntil([&] { return listener->Value().Data == 50; }));
  EXPECT_EQ(listener->Value().Device, 0xFF32);
  ASSERT_EQ(listener->Received().Len(), 4u);
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(listener->Received().TryRecv()->Data, i * 10);
  cancel();
}

}  // namespace
}  // namespace vesk::device::buttons
