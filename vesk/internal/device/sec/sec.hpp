#pragma once
// The cryptography of the radios' secure channel: session-key derivation with keyed BLAKE2b
// (64-byte digest for the two directional keys, a real 16-byte digest for the confirm value),
// ChaCha20-Poly1305 sealing with a counter nonce, and the parsing of the two handshake answers.
// Keys are 32 bytes, nonces 16; every buffer that held key material is wiped before release.
// Thread-safety: pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vesk::device::sec {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kConfirmSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kCounterSize = 4;
inline constexpr size_t kDeriveLabelSize = 12;
inline constexpr size_t kConfirmLabelSize = 17;
// Payload sizes of the handshake answers.
inline constexpr size_t kInfoSize = 30;
inline constexpr size_t kOpenReplySize = 36;
// Seal directions.
inline constexpr uint32_t kHostToDevice = 0;
inline constexpr uint32_t kDeviceToHost = 1;

using Key = std::array<uint8_t, kKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;
using ConfirmValue = std::array<uint8_t, kConfirmSize>;

// The two derivation labels that the radios' firmware holds too (settings, never literals).
struct Labels {
  std::array<uint8_t, kDeriveLabelSize> DeriveLabel{};
  std::array<uint8_t, kConfirmLabelSize> ConfirmLabel{};
};

struct Keys {
  Key H2D{};  // host to device
  Key D2H{};  // device to host
  ConfirmValue Confirm{};
};

struct Identity {
  uint16_t Product = 0;
  uint32_t Serial = 0;
  std::array<uint8_t, 6> MAC{};
  std::array<uint8_t, 16> ChipUID{};
};

// The fields of the info answer.
struct Info {
  uint16_t Handshakes = 0;  // bit 0: handshake 0 supported
  std::array<uint8_t, 16> ChipUID{};
  std::array<uint8_t, 6> MAC{};
  uint32_t Serial = 0;
};

struct OpenReply {
  Nonce DeviceNonce{};
  ConfirmValue DeviceConfirm{};
};

inline const common::Error ErrTooLong{"frame does not fit the secure envelope"};
inline const common::Error ErrInactive{"secure channel is not open"};
inline const common::Error ErrCounterExhausted{"secure channel counter exhausted"};

// The command id of every secure-channel frame of a product.
uint16_t CodeFor(uint16_t product);

// Session keys and the confirm value from both nonces; cannot fail with these key sizes.
Keys Derive(const Key& productKey, const Identity& id, const Nonce& host, const Nonce& device,
            const Labels& labels);

// counter (u32 little-endian), then the ciphertext, then the 16-byte tag.
std::vector<uint8_t> Seal(uint32_t direction, uint32_t counter, std::span<const uint8_t> plain,
                          const Key& key);

struct Unsealed {
  std::vector<uint8_t> Plain;
  uint32_t Counter = 0;
};
// None unless at least 20 bytes came and the tag verifies.
std::optional<Unsealed> Unseal(uint32_t direction, std::span<const uint8_t> sealed, const Key& key);

common::Result<Info> ParseInfo(std::span<const uint8_t> payload);
common::Result<OpenReply> ParseOpenReply(std::span<const uint8_t> payload);

// Every byte compared, no early exit.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Overwrites key material so the compiler cannot drop the store.
void Wipe(std::span<uint8_t> bytes);
// Bytes from the operating system's cryptographic random source.
common::Status RandomBytes(std::span<uint8_t> out);

}  // namespace vesk::device::sec
