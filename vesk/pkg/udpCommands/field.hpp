#pragma once
// The payload contract of every radio frame (what follows the 18-byte device header or the
// 10-byte stream header) and the two generic payloads. A payload knows its fixed wire size,
// writes its packed little-endian layout and reads it back with the size checked exactly.
// Thread-safety: records are plain values owned by one task.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vesk::udpCommands {

class Field {
 public:
  virtual ~Field() = default;

  // A fresh buffer of Size() bytes with the wire layout.
  std::vector<uint8_t> Bytes() const;
  // Fills the record from wire bytes; on an error the record keeps its previous values.
  virtual common::Status SetBytes(std::span<const uint8_t> data) = 0;
  // Wire size in bytes: the value that goes into a header's length.
  virtual uint32_t Size() const = 0;
  // Writes the wire layout into out, which is exactly Size() bytes and zeroed; this is how a
  // command serialises into its own reused buffer without an allocation.
  virtual void Put(std::span<uint8_t> out) const = 0;
};

// No data: requests without a payload and subscription keys.
class EmptyField final : public Field {
 public:
  common::Status SetBytes(std::span<const uint8_t> data) override;
  uint32_t Size() const override { return 0; }
  void Put(std::span<uint8_t>) const override {}
};

// One stream packet's sample data: always 1200 bytes on the wire, whatever was stored.
class RxField final : public Field {
 public:
  static constexpr uint32_t kSize = 1200;

  common::Status SetBytes(std::span<const uint8_t> data) override;
  uint32_t Size() const override { return kSize; }
  void Put(std::span<uint8_t> out) const override;

  std::array<uint8_t, kSize> Data{};
};

RxField NewRxField();

}  // namespace vesk::udpCommands
