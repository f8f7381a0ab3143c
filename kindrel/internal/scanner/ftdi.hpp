#pragma once
// Discovery of the USB receiver: the FTDI devices whose description is "PirelZIMI" (any case),
// listed by serial; no device is opened.
// Thread-safe: no state.

#include <vector>

#include "kindrel/internal/scanner/udp.hpp"

namespace kindrel::scanner {

inline constexpr std::string_view kUsbDescription = "PirelZIMI";

class Ftdi final : public DeviceScanner {
 public:
  std::vector<models::LockableDevice> Scan(const common::Context& ctx) override;
};

}  // namespace kindrel::scanner
