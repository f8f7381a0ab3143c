// The firmware gate over arbitrary datagrams on the probe's socket: the answer check, the
// passport payload of every product family and the minimum.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device::drivers;
  const std::span<const uint8_t> datagram(data, size);
  auto payload = passportAnswer(datagram);
  if (!payload) return 0;
  for (uint16_t product : {kProductZarnFw93, kProductPirelDDC30}) {
    if (auto version = readFirmware(product, *payload)) (void)CheckFirmware(product, *version);
  }
  return 0;
}
