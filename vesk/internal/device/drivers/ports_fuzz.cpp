// The port texts of the start arguments: the input's first line as the device port, the rest
// as the local port, through the plain link's rule.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/drivers/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  vesk::device::drivers::DeviceInfo device;
  device.port = text.substr(0, newline);
  if (newline != std::string::npos) device.localPort = text.substr(newline + 1);
  auto ports = vesk::device::drivers::udpPorts(device);
  if (ports &&
      (ports->device < 1 || ports->device > 65534 || ports->local < 1 || ports->local > 65534)) {
    __builtin_trap();
  }
  return 0;
}
