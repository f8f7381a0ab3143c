#pragma once
// The FTDI calls of the service's discovery: the description of the device at an index, and
// the serials of the devices with a given description.
// Thread-safe: as the library's listing calls.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kindrel::libftd {

inline constexpr size_t kDescriptionSize = 64;  // bytes: the listing's buffer

// The description of the device at index, up to its first NUL, and whether the call succeeded.
std::pair<std::string, bool> ReadProduct(uint32_t index);
// In index order, the readable serials of the devices whose description equals description
// without regard to ASCII case; none when the count fails.
std::vector<std::string> Discover(const std::string& description);

}  // namespace kindrel::libftd
