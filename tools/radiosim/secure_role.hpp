#pragma once
// The radio's side of the secure channel, for the simulated radio: the info answer, the open
// answer with a fresh device nonce and the confirm value, and envelopes both ways with their
// counters. Written from the protocol description with OpenSSL called directly, apart from the
// host's implementation, so that tests compare two independent codings.
// Thread-safety: owned by the radio's reader task (the radio's mutex guards it).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/radiosim/frames.hpp"

namespace tools::radiosim {

struct SecureConfig {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> deriveLabel{};
  std::array<uint8_t, 17> confirmLabel{};
  uint32_t serial = 0x01020304;
  std::array<uint8_t, 6> mac{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
  std::array<uint8_t, 16> chipUid{};
  uint16_t handshakes = 1;  // bit 0: handshake 0
};

class SecureRole {
 public:
  SecureRole(uint16_t product, SecureConfig config);

  uint16_t Code() const { return product_ == 0xFF12 ? 0x12 : 0x02; }
  bool Active() const { return active_; }
  // Loses the session keys, as a radio that restarted.
  void Forget();

  // Payload of the info answer (30 bytes).
  Bytes InfoPayload() const;
  // Payload of the open answer for the host's nonce; the keys are live from here on.
  // With badConfirm the confirm value is spoiled.
  Bytes OpenPayload(std::span<const uint8_t> hostNonce, bool badConfirm = false);

  // An envelope around inner (its crc field zeroed), with the next device counter.
  Bytes Seal(const Bytes& inner);
  // The inner frame of a host envelope; none if it does not open or its counter is not fresh.
  std::optional<Bytes> Open(std::span<const uint8_t> envelope);
  // An envelope frame with a non-zero status: the radio refuses an envelope.
  Bytes Refusal(int32_t status) const;

 private:
  const uint16_t product_;
  const SecureConfig config_;
  bool active_ = false;
  std::array<uint8_t, 32> h2d_{};
  std::array<uint8_t, 32> d2h_{};
  uint32_t txNext_ = 1;
  uint32_t rxLast_ = 0;
};

}  // namespace tools::radiosim
