#pragma once
// The state of one secure channel to a radio: the session keys, the send counter and the last
// counter accepted from the radio. Wrap seals a device frame into an envelope (a device frame
// with the secure code, address 2 and the sealed block as payload); Unwrap opens one and
// refuses replays, reordering and forgeries. Stop wipes the keys.
// Thread-safety: a plain value for one task at a time: its owner (the secure link) serialises
// every call under the one lock that also orders its writes, so envelopes leave in counter order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "vesk/internal/device/sec/sec.hpp"

namespace vesk::device::sec {

inline constexpr size_t kHeaderSize = 18;
inline constexpr uint32_t kEnvelopeAddress = 2;
// The largest inner frame: with counter and tag the envelope's data stays within the 1200
// bytes the session link accepts.
inline constexpr size_t kMaxInner = 1180;
inline constexpr size_t kMaxData = 1200;
// The receivers' telemetry record: its size and command id.
inline constexpr size_t kSensorsRecordSize = 34;
inline constexpr uint16_t kSensorsRecordCmd = 0x1F00;

class Channel {
 public:
  Channel() = default;
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Keeps code and keys; the next envelope carries counter 1.
  void Start(uint16_t code, const Keys& keys);
  // Wipes the keys; idempotent.
  void Stop();
  bool Active() const;
  uint16_t Code() const;
  // Lets a test reach the end of the counter space without sealing 2^32 frames.
  void SetTxNextForTest(uint32_t next);

  // The envelope of frame, or ErrTooLong, ErrInactive, ErrCounterExhausted.
  common::Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t> frame);
  // The inner frame of a received envelope, cut to its header and its length of payload; none
  // (and no state change) for anything that is not an authentic, fresh, well-formed envelope.
  std::optional<std::vector<uint8_t>> Unwrap(std::span<const uint8_t> envelope);

 private:
  Keys keys_{};
  uint16_t code_ = 0;
  uint32_t txNext_ = 0;
  uint32_t rxLast_ = 0;
  bool active_ = false;
};

}  // namespace vesk::device::sec
