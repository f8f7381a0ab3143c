#pragma once
// What every fixed-size payload record declares: its wire size and the two directions. The
// size check on reading is shared so every record refuses any length but its own the same way.
// Thread-safety: pure helpers.

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "vesk/pkg/udpCommands/field.hpp"

// The Field overrides of a record whose wire size is the constant kSize.
#define VESK_FIXED_FIELD(bytes)                                    \
  static constexpr uint32_t kSize = bytes;                         \
  common::Status SetBytes(std::span<const uint8_t> data) override; \
  uint32_t Size() const override { return kSize; }                 \
  void Put(std::span<uint8_t> out) const override;

namespace vesk::device::commands::fields {

// Ok when data is exactly want bytes, else "<name>: want <want> bytes, got <n>".
common::Status CheckSize(const char* name, std::span<const uint8_t> data, size_t want);

}  // namespace vesk::device::commands::fields
