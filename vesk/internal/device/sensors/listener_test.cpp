/*
 * Feeds simulated sensor frames to a running listener and checks the event texts that come out at
 * a fake user link. A frame goes from its source through the listener's queue to the Process task,
 * then through the outbox to the connection. This happens on other tasks, so the tests wait for a
 * count of attempted writes before they look at the results. Process publishes a record before it
 * posts the event, so once a write is seen, Sensors() is at least as new as that event. The first
 * three cases use an in-memory event source, the last two a UDP stream listener and an FTDI
 * listener.
 */
#include "vesk/internal/device/sensors/listener.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <optional>
#include <thread>

#include "common/ftdi/fake/fake_device.hpp"
#include "tools/radiosim/radio.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/communication/data_listener_ftdi.hpp"
#include "vesk/internal/device/communication/event_listener.hpp"
#include "vesk/internal/device/outbox/outbox_testing.hpp"
#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/udpCommands/fw93_sensors_header.hpp"
#include "vesk/pkg/udpCommands/okt_sensors_header.hpp"

namespace vesk::device::sensors {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::SensorReadings;

// The user link as the listener sees it: records every text written, can be made to fail.
class FakeConnection final : public client::Connection {
 public:
  common::Status Close() override { return common::Ok(); }
  void Interrupt() override {}
  common::Result<client::Message> NextReader() override { return common::Fail("no reads"); }
  common::Status WriteMessage(device::outbox::MessageType type, std::string_view data) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(type, device::outbox::MessageType::Text);
    // Counted before the failure check, so refused writes count too. The lock is held to the end
    // of the call: a waiter that sees the new count also finds the text stored or the failure
    // already used, and may change fail_ at once.
    ++writes_;
    changed_.notify_all();
    if (fail_) return common::Fail(*fail_);
    texts_.emplace_back(data);
    return common::Ok();
  }
  // Every write fails with err from now on; none: they succeed again.
  void Fail(std::optional<common::Error> err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // Waits until n writes were attempted.
  bool AwaitWrites(size_t n) {
    std::unique_lock lock(mu_);
    // The count runs from construction, not from the last wait: after two writes, the next one is
    // awaited with 3. The result is false after 5 s, so a missing event fails the test instead of
    // hanging it. More than n writes also pass, so surplus events show only in the texts.
    return changed_.wait_for(lock, 5s, [&] { return writes_ >= n; });
  }
  // Returns a copy made under the lock, since a write may append while the caller compares.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  size_t writes_ = 0;
  std::optional<common::Error> fail_;
};

// A listener on an event source with its Process task already running. The member order matters:
// the outbox is built before the listener that points to it and destroyed after it.
struct Rig {
  explicit Rig(std::unique_ptr<udpCommands::SensorsHeader> record, uint16_t cmd) {
    listener = Listener::NewListener(events, std::move(record), cmd, &*outbox);
    auto [c, cancel] = common::WithCancel(common::Context::Background());
    stop = cancel;
    task = std::jthread([this, c] { listener->Process(c); });
  }
  ~Rig() {
    // Must come before the join: Process loops until its context ends, and it does not look at the
    // jthread's own stop request.
    stop();
    task.join();
  }
  communication::EventListener events;
  FakeConnection conn;
  device::outbox::testing::ServedOutbox outbox{conn};
  std::unique_ptr<Listener> listener;
  common::CancelFunc stop;
  std::jthread task;
};

// Readings that differ only in swr, so two frames built with different arguments count as changed
// for that value alone. The fractions used are exact in binary, which lets the tests compare
// floats and JSON text for equality.
SensorReadings Readings(float swr) {
  SensorReadings r;
  r.hfFwd = 100;
  r.upit = 138;
  r.temperatureD = 31.5f;
  r.rmsPower = 10.5f;
  r.peakPower = 12;
  r.swr = swr;
  return r;
}

TEST(SensorListener, Fw93SendsOnlyChangedFramesWithCorrection) {
  auto record = std::make_unique<udpCommands::Fw93Sensors>();
  // Shifts the reported value only: 1.25 goes out as 1.75 and 2.0 as 2.5. The repeated frame below
  // must still match the kept bytes, so the correction may not show in what Process compares.
  record->SetAdjustSwr([](float swr) { return swr + 0.5f; });
  Rig rig(std::move(record), udpCommands::kFw93SensorsCmdId);
  const auto frame = tools::radiosim::Fw93SensorsFrame(0xFF32, 0, Readings(1.25f));
  rig.events.Dispatch(frame);
  rig.events.Dispatch(frame);  // identical: no event
  rig.events.Dispatch(tools::radiosim::Fw93SensorsFrame(0xFF32, 0, Readings(2.0f)));
  ASSERT_TRUE(rig.conn.AwaitWrites(2));
  const std::string want =
      R"({"event":"sensors","data":{"device":65330,"cmdId":7936,"version":0,"HFFwd":100,"HFRev":0,)"
      R"("VHFFwd":0,"ALC":0,"Ipit":0,"Upit":138,"TemperatureD":31.5,"RmsPower":10.5,"HFSwr":1.75,)"
      R"("PeakPower":12}})";
  std::string changed = want;
  changed.replace(changed.find("1.75"), 4, "2.5");
  // Also proves that the repeat was silent: had it been sent, the second text would be want again
  // instead of changed.
  EXPECT_EQ(rig.conn.Texts(), (std::vector<std::string>{want, changed}));
  // Only the header's address differs: still a changed frame, sent again.
  rig.events.Dispatch(tools::radiosim::Fw93SensorsFrame(0xFF32, 1, Readings(2.0f)));
  ASSERT_TRUE(rig.conn.AwaitWrites(3));
  // The event carries no address, so the third text equals the second although the frame bytes
  // differ.
  EXPECT_EQ(rig.conn.Texts().back(), changed);
  auto copy = rig.listener->Sensors();
  EXPECT_EQ(copy->SWR(), 2.5f);
  EXPECT_EQ(copy->Power(), 12.0f);
}

// Unlike the record in the case above, this one is expected to give an event even for a repeated
// frame: three frames, three writes. Process skips a frame only when the record's bytes equal it.
TEST(SensorListener, GenericFramesAreAllSentAndTheCopyStaysPut) {
  Rig rig(std::make_unique<udpCommands::Sensors>(), udpCommands::kSensorsCmdId);
  const auto frame = tools::radiosim::SensorsFrame(0xFF12, 3, Readings(1.5f));
  rig.events.Dispatch(frame);
  ASSERT_TRUE(rig.conn.AwaitWrites(1));
  // Taken after the first write and before the next dispatch, so it can only hold the first frame.
  auto before = rig.listener->Sensors();
  rig.events.Dispatch(frame);
  rig.events.Dispatch(tools::radiosim::SensorsFrame(0xFF12, 3, Readings(3.0f)));
  ASSERT_TRUE(rig.conn.AwaitWrites(3));
  EXPECT_EQ(rig.conn.Texts()[0], rig.conn.Texts()[1]);
  EXPECT_EQ(before->SWR(), 1.5f);  // a copy: the later frames did not change it
  EXPECT_EQ(rig.listener->Sensors()->SWR(), 3.0f);
}

// A frame whose readings are no numbers is refused: the user gets the record as it was, which can
// be written. A write that fails is logged, unless it found the user's link down (before it is
// up, after it is gone), which is no fault.
TEST(SensorListener, NonFiniteValuesAreRefusedAndWriteFailuresLogged) {
  Rig rig(std::make_unique<udpCommands::OktSensors>(), udpCommands::kSensorsCmdId);
  logs::Capture cap;
  rig.events.Dispatch(tools::radiosim::OktSensorsFrame(0xFF42, 1, 0, Readings(NAN)));
  ASSERT_TRUE(rig.conn.AwaitWrites(1));
  // Process ignores the refusal and goes on to publish and send, so the write arrives while the
  // record still has its initial zeros.
  EXPECT_EQ(rig.listener->Sensors()->SWR(), 0.0f);
  const common::Error failures[] = {common::Error("send buffer full"), device::outbox::ErrLinkDown,
                                    device::outbox::ErrNoConnection};
  // Serves as both the write count to wait for and the next swr: the loop sends 2, 3 and 4 and
  // waits for as many writes. The closing frame goes back to 2, which differs from 4, and is write
  // 5.
  size_t writes = 1;
  for (const common::Error& failure : failures) {
    rig.conn.Fail(failure);
    // Each frame differs from the one before, so each is written.
    rig.events.Dispatch(
        tools::radiosim::OktSensorsFrame(0xFF42, 1, 0, Readings(static_cast<float>(++writes))));
    ASSERT_TRUE(rig.conn.AwaitWrites(writes));
  }
  rig.conn.Fail(std::nullopt);
  rig.events.Dispatch(tools::radiosim::OktSensorsFrame(0xFF42, 1, 0, Readings(2)));
  ASSERT_TRUE(rig.conn.AwaitWrites(writes + 1));
  EXPECT_EQ(cap.Count("error serializing sensors"), 0u);
  // Three writes failed, but the two link-down errors are filtered out by the listener's
  // completion callback.
  EXPECT_EQ(cap.Messages("error on sensors write"),
            std::vector<std::string>{"error on sensors write: send buffer full"});
  // Five attempts less three failures: the refused frame's event and the closing one.
  ASSERT_EQ(rig.conn.Texts().size(), 2u);
  // The refused frame carried 31.5 here, so none of its fields were taken, not just the bad one
  // left out.
  EXPECT_NE(rig.conn.Texts()[0].find(R"("TemperatureD":0,)"), std::string::npos);
  EXPECT_NE(rig.conn.Texts()[1].find(R"("Ipit":0,"Upit":138)"), std::string::npos);
}

TEST(SensorListener, OnAStreamListenerEachFrameIsAnsweredWithTheKey) {
  tools::radiosim::Radio radio;
  ASSERT_TRUE(radio.Start());
  auto udp = udpCommands::udpClient::UdpClient::NewUdpClient(
      0, "127.0.0.1:" + std::to_string(radio.StreamPort()), true, 0, "127.0.0.1");
  ASSERT_TRUE(udp);
  communication::DataListener stream(std::move(*udp));
  stream.Bind();
  FakeConnection conn;
  device::outbox::testing::ServedOutbox outbox(conn);
  // Subscribed before the receive loop starts, so the first datagram already finds its key.
  auto listener = Listener::NewListener(stream, std::make_unique<udpCommands::Sensors>(),
                                        udpCommands::kSensorsCmdId, &*outbox);
  auto [c, cancel] = common::WithCancel(common::Context::Background());
  std::jthread streamTask([&stream, c] { stream.Process(c); });
  std::jthread sensorTask([&listener, c] { listener->Process(c); });
  radio.SendStream(tools::radiosim::SensorsFrame(0xFF12, 1, Readings(1.5f)),
                   stream.Udp().LocalPort());
  ASSERT_TRUE(radio.AwaitStreamReplies(1));
  // A bare 10-byte header with only the command id set: 0x1F00, low byte first, in bytes 2 and 3.
  EXPECT_EQ(radio.StreamReplies()[0], (tools::radiosim::Bytes{0, 0, 0x00, 0x1F, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(conn.AwaitWrites(1));
  // Both loops run until this context ends; the jthreads, declared last, are then joined before
  // the objects they use are destroyed.
  cancel();
}

TEST(SensorListener, OnTheFtdiListenerNoFrameEverArrives) {
  common::ftdi::fake::ScopedFake fake;
  auto device = fake.Lib().Add("QZR02A1");
  auto [dev, ok] = libftd::Open(0);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(dev->SetTimeouts(10000, 200));
  communication::DataListenerFtdi ftdi(dev);
  FakeConnection conn;
  device::outbox::testing::ServedOutbox outbox(conn);
  auto listener = Listener::NewListener(ftdi, std::make_unique<udpCommands::OktSensors>(),
                                        udpCommands::kSensorsCmdId, &*outbox);
  // Subscribed as the sensor listener is: whatever reaches one reaches the other.
  auto probe = std::make_shared<communication::Queue>(4);
  ftdi.Receive(udpCommands::NewStreamKey(udpCommands::kSensorsCmdId), probe);
  auto samples = std::make_shared<communication::Queue>(4);
  ftdi.Receive(udpCommands::NewStreamKey(0), samples);

  // A block that carries a whole sensor frame after its sync.
  std::vector<uint8_t> block(communication::kFtdiBlockSize);
  std::fill_n(block.begin(), 3, uint8_t{0x55});
  const auto frame = tools::radiosim::OktSensorsFrame(0xFF42, 1, 0, Readings(2));
  std::copy(frame.begin(), frame.end(), block.begin() + 3);
  device->Push(block);

  auto [c, cancel] = common::WithCancel(common::Context::Background());
  std::jthread sensorTask([&listener, c] { listener->Process(c); });
  std::jthread ftdiTask([&ftdi, c] { ftdi.Process(c); });
  ASSERT_TRUE(device->AwaitReads(2));  // the block was handled
  cancel();
  device->Unplug();
  // Both tasks are joined before the checks, so neither can still change the queues or the record.
  ftdiTask.join();
  sensorTask.join();
  // Shows that the block did get through, so the empty probe below means no frame was delivered
  // under the sensor key, not that nothing was read.
  EXPECT_EQ(samples->Len(), 1u);
  EXPECT_EQ(probe->Len(), 0u);
  EXPECT_TRUE(conn.Texts().empty());
  EXPECT_EQ(listener->Sensors()->SWR(), 0.0f);
}

}  // namespace
}  // namespace vesk::device::sensors
