// The radios' telemetry and input frames as their listeners take them: every record over
// arbitrary bytes. A record that takes a frame holds readings the tuner can compare and the
// user's event can carry; one that refuses it keeps what it had.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "common/fuzz/entry.hpp"
#include "vesk/pkg/udpCommands/buttons_header.hpp"
#include "vesk/pkg/udpCommands/fw93_sensors_header.hpp"
#include "vesk/pkg/udpCommands/okt_sensors_header.hpp"
#include "vesk/pkg/udpCommands/sensors_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::udpCommands;
  const std::span<const uint8_t> frame(data, size);
  auto fw93 = std::make_unique<Fw93Sensors>();
  fw93->SetAdjustSwr([](float swr) { return swr * 2; });
  std::unique_ptr<SensorsHeader> records[] = {std::make_unique<Sensors>(),
                                              std::make_unique<OktSensors>(), std::move(fw93)};
  for (auto& record : records) {
    const std::string before = *record->Json();
    const bool taken = record->SetBytes(frame).has_value();
    auto json = record->Json();
    if (!json || (!taken && *json != before)) std::abort();
    if (!std::isfinite(record->Power()) || !std::isfinite(record->SWR())) std::abort();
  }
  Buttons buttons;
  if (buttons.SetBytes(frame)) {
    const auto bytes = buttons.Bytes();
    if (!std::equal(bytes.begin(), bytes.end(), frame.begin(), frame.end())) std::abort();
  }
  return 0;
}
