#include "kindrel/pkg/libftd/libftd.hpp"

#include <array>
#include <cstring>

#include "common/ftdi/d2xx.hpp"
#include "vesk/pkg/libftd/ftdi.hpp"

namespace kindrel::libftd {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::pair<std::string, bool> ReadProduct(uint32_t index) {
  std::array<char, kDescriptionSize> text{};
  void* byIndex = reinterpret_cast<void*>(static_cast<uintptr_t>(index));
  if (common::ftdi::Current()->ListDevices(
          byIndex, text.data(), common::ftdi::kListDescriptionByIndex) != common::ftdi::kFtOk) {
    return {"", false};
  }
  return {std::string(text.data(), strnlen(text.data(), text.size())), true};
}

std::vector<std::string> Discover(const std::string& description) {
  std::vector<std::string> serials;
  const int count = vesk::libftd::DeviceCount();
  for (int i = 0; i < count; ++i) {
    auto [product, ok] = ReadProduct(static_cast<uint32_t>(i));
    if (!ok || !equalFold(product, description)) continue;
    auto [serial, read] = vesk::libftd::ReadSerial(static_cast<uint32_t>(i));
    if (read) serials.push_back(std::move(serial));
  }
  return serials;
}

}  // namespace kindrel::libftd
