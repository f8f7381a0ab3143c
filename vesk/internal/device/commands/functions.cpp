/*
 * Turns a sample rate in Hz into its one-byte code by exact comparison, with no tolerance for a
 * near miss.
 */
#include "vesk/internal/device/commands/functions.hpp"

#include "common/error.hpp"

namespace vesk::device::commands {

uint8_t SampleRateToId(double rateHz) {
  for (const auto& [rate, id] : kSampleRateToId39) {
    if (rate == rateHz) return id;
  }
  for (const auto& [rate, id] : kSampleRateToId48) {
    if (rate == rateHz) return id;
  }
  common::Fatal("invalid sample rate");
}

}  // namespace vesk::device::commands
