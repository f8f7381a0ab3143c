/*
 * Finds FTDI devices by their product description. Discover walks the indexes below the device
 * count, has ReadProduct fetch each description, and reads a serial only for a match. A device
 * that fails either read is skipped, so it does not hide the devices after it.
 */
#include "kindrel/pkg/libftd/libftd.hpp"

#include <array>
#include <cstring>

#include "common/ftdi/d2xx.hpp"
#include "common/text.hpp"
#include "vesk/pkg/libftd/ftdi.hpp"

namespace kindrel::libftd {

std::pair<std::string, bool> ReadProduct(uint32_t index) {
  std::array<char, kDescriptionSize> text{};
  // The listing call takes the index itself in its pointer argument, not the address of one.
  void* byIndex = reinterpret_cast<void*>(static_cast<uintptr_t>(index));
  if (common::ftdi::Current()->ListDevices(
          byIndex, text.data(), common::ftdi::kListDescriptionByIndex) != common::ftdi::kFtOk) {
    return {"", false};
  }
  // The bound matters when the text fills all 64 bytes and leaves no NUL.
  return {std::string(text.data(), strnlen(text.data(), text.size())), true};
}

std::vector<std::string> Discover(const std::string& description) {
  std::vector<std::string> serials;
  const int count = vesk::libftd::DeviceCount();
  for (int i = 0; i < count; ++i) {
    auto [product, ok] = ReadProduct(static_cast<uint32_t>(i));
    if (!ok || !common::EqualFold(product, description)) continue;
    auto [serial, read] = vesk::libftd::ReadSerial(static_cast<uint32_t>(i));
    if (read) serials.push_back(std::move(serial));
  }
  return serials;
}

}  // namespace kindrel::libftd
