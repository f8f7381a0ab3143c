// The session link's handling of what a radio sends: the dispatch step over arbitrary
// datagrams (plain and with the secure channel up), envelope unwrapping over arbitrary bytes,
// and valid envelopes around arbitrary inner frames, so the checks behind the tag are reached.
// The first input byte picks the path; the rest is the datagram or the inner frame.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/commands/crc.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/internal/device/sec/channel.hpp"

namespace {

using namespace vesk::device;
using namespace vesk::device::communication;

sec::Keys FuzzKeys() {
  sec::Keys k;
  for (size_t i = 0; i < sec::kKeySize; ++i) {
    k.H2D[i] = static_cast<uint8_t>(i);
    k.D2H[i] = static_cast<uint8_t>(0x80 + i);
  }
  return k;
}

std::unique_ptr<SessionSender> NewSender(bool keyed, const QueuePtr& events) {
  // Never opened: a pong or any other write fails and is logged, which the logger discards.
  auto udp = vesk::udpCommands::udpClient::UdpClient::NewUdpClient(0, "127.0.0.1:9", true, 0);
  SessionConfig c;
  c.Product = 0xFF01;
  c.PingID = 30;
  c.OpenCloseID = 29;
  if (keyed) c.Key = FuzzKeys().H2D;
  auto s = SessionSender::NewSessionSender(std::move(*udp), c);
  for (uint16_t cmd : {0, 2, 10, 24, 29})
    s->Events()->Receive(vesk::udpCommands::NewStreamKey(cmd), events);
  if (keyed) s->Link().Start(FuzzKeys());
  return s;
}

struct Rig {
  QueuePtr events = std::make_shared<Queue>(16);
  std::unique_ptr<SessionSender> plain = NewSender(false, events);
  std::unique_ptr<SessionSender> keyed = NewSender(true, events);
  sec::Channel channel;
  Rig() { channel.Start(0x02, FuzzKeys()); }
};

void Require(bool ok) {
  if (!ok) std::abort();
}

uint32_t Le32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// The envelope a radio would send around inner, sealed with the device-to-host key.
Datagram DeviceEnvelope(std::span<const uint8_t> inner, uint32_t counter) {
  const auto sealed = sec::Seal(sec::kDeviceToHost, counter, inner, FuzzKeys().D2H);
  Datagram e(18 + sealed.size());
  e[0] = 0x01;
  e[1] = 0xFF;
  e[2] = 0x02;
  e[4] = static_cast<uint8_t>(sealed.size());
  e[5] = static_cast<uint8_t>(sealed.size() >> 8);
  e[6] = 2;
  std::memcpy(e.data() + 18, sealed.data(), sealed.size());
  const uint32_t crc = commands::FrameCrc(e);
  for (int i = 0; i < 4; ++i) e[14 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Fresh for every input: a refused envelope stops a channel and every envelope moves its
  // counters, so a rig kept across inputs would run each one differently, and a coverage-guided
  // fuzzer cannot learn from a target that does.
  Rig rig;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      rig.plain->Link().Receive(Datagram(rest.begin(), rest.end()));
      break;
    case 1:
      rig.keyed->Link().Receive(Datagram(rest.begin(), rest.end()));
      (void)rig.channel.Unwrap(rest);
      break;
    case 2: {
      if (rest.size() < 4) break;
      const uint32_t counter = Le32(rest);
      const auto inner = rest.subspan(4);
      if (inner.size() + 20 > 0xFFFF) break;
      const Datagram env = DeviceEnvelope(inner, counter);
      rig.keyed->Link().Receive(env);
      // A fresh channel opens every authentic envelope whose inner frame holds its length.
      sec::Channel fresh;
      fresh.Start(0x02, FuzzKeys());
      auto got = fresh.Unwrap(env);
      // The receivers' telemetry record has no frame length: an authentic one passes whole.
      const bool sensors =
          inner.size() == sec::kSensorsRecordSize &&
          static_cast<uint16_t>(inner[2] | inner[3] << 8) == sec::kSensorsRecordCmd;
      if (got && sensors) {
        Require(got->size() == inner.size() &&
                std::memcmp(got->data(), inner.data(), inner.size()) == 0);
      } else if (got) {
        const size_t length = static_cast<size_t>(inner[4] | inner[5] << 8);
        Require(got->size() == 18 + length && length <= 1200);
        Require(std::memcmp(got->data() + 18, inner.data() + 18, length) == 0);
      } else {
        Require(counter == 0 || inner.size() < 18 ||
                inner.size() < 18 + static_cast<size_t>(inner[4] | inner[5] << 8) ||
                static_cast<size_t>(inner[4] | inner[5] << 8) > 1200);
      }
      break;
    }
    case 3: {
      auto env = rig.channel.Wrap(rest);
      if (!env) {
        Require(rest.size() < 18 || rest.size() > sec::kMaxInner);
        break;
      }
      Require(commands::VerifyCrc(*env) && env->size() == rest.size() + 38);
      auto opened = sec::Unseal(sec::kHostToDevice, std::span(*env).subspan(18), FuzzKeys().H2D);
      Require(opened.has_value() && opened->Plain.size() == rest.size());
      Require(std::memcmp(opened->Plain.data(), rest.data(), 14) == 0);
      break;
    }
  }
  return 0;
}
