#pragma once
// What the three layers of the session link (the secure link, the exchange, the session)
// share of the wire: the request frames they build and the few facts every layer reads off a
// frame. Private to this directory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/device/commands/crc.hpp"
#include "vesk/internal/device/communication/session_link.hpp"
#include "vesk/pkg/udpCommands/header.hpp"

namespace vesk::device::communication::frames {

inline constexpr size_t kHeader = 18;
inline constexpr uint32_t kSecureOpenAddress = 1;

// The handshake got no answer at all: the one failure besides a refusal that OpenSession retries.
inline const common::Error errNoReply = common::Errorf("device does not answer: %w", ErrTimeout);

// A request frame: status 0, the payload after the header, the CRC over the whole frame.
inline Datagram BuildRequest(uint16_t product, uint16_t cmd, uint32_t address,
                             std::span<const uint8_t> payload) {
  Datagram f(kHeader + payload.size());
  udpCommands::DevicesHeader h(product, cmd, udpCommands::LengthOf(payload.size()), address, 0, 0);
  h.Put(f);
  std::copy(payload.begin(), payload.end(), f.begin() + kHeader);
  h.SetCrc32(commands::FrameCrc(f));
  h.Put(f);
  return f;
}

// The one-byte boolean payload of the pong and of the session open and close requests.
inline Datagram BoolRequest(uint16_t product, uint16_t cmd, bool value) {
  const uint8_t payload[] = {static_cast<uint8_t>(value ? 1 : 0)};
  return BuildRequest(product, cmd, 0, payload);
}

// A combined context: ends with parent or with done.
inline std::pair<common::Context, common::CancelFunc> Joined(const common::Context& parent,
                                                             const common::Context& done,
                                                             common::Context::Registration& reg) {
  auto [ctx, cancel] = common::WithCancel(parent);
  reg = done.OnDone(cancel);
  return {ctx, cancel};
}

}  // namespace vesk::device::communication::frames
