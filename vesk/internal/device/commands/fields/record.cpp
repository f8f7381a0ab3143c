/*
 * Refuses a payload of any length but the wanted one, naming the record in the error, before its
 * decoder reads.
 */
#include "vesk/internal/device/commands/fields/record.hpp"

#include "common/format.hpp"

namespace vesk::device::commands::fields {

common::Status CheckSize(const char* name, std::span<const uint8_t> data, size_t want) {
  if (data.size() == want) return common::Ok();
  return common::Fail(common::Sprintf("%s: want %d bytes, got %d", name, want, data.size()));
}

}  // namespace vesk::device::commands::fields
