#pragma once
// The Okt (and PirelZimi) 35-byte telemetry frame: supply current and voltage as single bytes,
// two temperatures.
// Thread-safety: a plain value owned by one task.

#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::udpCommands {

class OktSensors final : public SensorsHeader {
 public:
  static constexpr uint32_t kSize = 35;

  std::span<const uint8_t> Bytes() const override { return {}; }
  float Power() const override { return MaxPower(RmsPower, PeakPower); }
  float SWR() const override { return Swr; }
  common::Status SetBytes(std::span<const uint8_t> frame) override;
  uint32_t Size() const override { return kSize; }
  float TemperatureDevice() const override { return TemperatureD; }
  float TemperatureModule() const override { return TemperaturePa; }
  common::Result<std::string> Json() const override;
  std::unique_ptr<SensorsHeader> Clone() const override {
    return std::make_unique<OktSensors>(*this);
  }

  uint16_t Device = 0;
  uint16_t Cmd = 0;
  uint16_t Version = 0;
  uint32_t Crc = 0;
  uint8_t CurrentConsumption = 0;  // JSON "Ipit"
  uint8_t SupplyVoltage = 0;       // JSON "Upit"
  float TemperatureD = 0;
  float TemperaturePa = 0;
  float RmsPower = 0;
  float PeakPower = 0;
  float Swr = 0;  // JSON "HFSwr"
};

}  // namespace vesk::udpCommands
