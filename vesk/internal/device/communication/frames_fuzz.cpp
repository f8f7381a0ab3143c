// The radio-facing frame handling over arbitrary datagrams: the stream listener's fan-out and
// answer (subscriptions on the command id the input carries, a condition that reads the
// datagram), the event listener's dispatch, and the sensor and button frame decoders.
// The log's site limits run on a clock that each input moves past their window, so whether a
// line is logged or counted never depends on the time or on the inputs before.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "common/clock.hpp"
#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/communication/event_listener.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/buttons_header.hpp"
#include "vesk/pkg/udpCommands/fw93_sensors_header.hpp"
#include "vesk/pkg/udpCommands/okt_sensors_header.hpp"

namespace {

using namespace vesk::device::communication;
using vesk::udpCommands::NewStreamKey;

struct Rig {
  Rig() {
    vesk::logs::Std().Log().Sites().Reset(clock);
    // Never opened: answers fail and are logged, which the logger discards here.
    auto udp = vesk::udpCommands::udpClient::UdpClient::NewUdpClient(0, "127.0.0.1:9", true, 0);
    stream = std::make_unique<DataListener>(std::move(*udp));
    for (uint16_t cmd : {0x0000, 0x0010, 0x1F00, 0x00FF}) {
      stream->Receive(NewStreamKey(cmd), queue);
      stream->ReceiveChannel(NewStreamKey(cmd), 1, queue);
      stream->ReceiveWithCondition(
          [](std::span<const uint8_t> d) {
            return std::pair{NewStreamKey(static_cast<uint16_t>(d.size())),
                             d.size() > 12 && d[12] == 1};
          },
          NewStreamKey(cmd), queue);
      events.Receive(NewStreamKey(cmd), queue);
    }
    stream->Acknowledge(NewStreamKey(0x00FF), [](std::span<const uint8_t> d) {
      return std::pair{NewStreamKey(d[0]), true};
    });
  }
  ~Rig() { vesk::logs::Std().Log().Sites().Reset(common::SystemClock()); }
  common::ManualClock clock;
  QueuePtr queue = std::make_shared<Queue>(64);
  std::unique_ptr<DataListener> stream;
  EventListener events;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  const Datagram d(data, data + size);
  rig.stream->Handle(d);
  rig.events.Dispatch(d);
  while (rig.queue->TryRecv()) {
  }
  rig.clock.Advance(std::chrono::seconds(10));  // reports what the limits left out, if any
  vesk::udpCommands::Sensors s;
  (void)s.SetBytes(d);
  (void)s.Json();
  vesk::udpCommands::OktSensors o;
  (void)o.SetBytes(d);
  (void)o.Json();
  vesk::udpCommands::Fw93Sensors f;
  (void)f.SetBytes(d);
  (void)f.Json();
  vesk::udpCommands::Buttons b;
  (void)b.SetBytes(d);
  (void)b.Bytes();
  return 0;
}
