#pragma once
// The transceivers' telemetry frames: the 34-byte generic frame (`Sensors`), the 35-byte Okt
// frame (okt_sensors_header.hpp) and the 46-byte Fw93 frame (fw93_sensors_header.hpp), behind
// one interface the sensor listener and the RX/TX switcher read. Powers are in watts, SWR a
// ratio, temperatures in degrees Celsius; the raw readings are the radio's units.
// Thread-safety: plain values owned by one task (the listener copies them out under its lock).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.hpp"

namespace vesk::udpCommands {

inline constexpr uint16_t kSensorsCmdId = 7936;  // 0x1F00

class SensorsHeader {
 public:
  virtual ~SensorsHeader() = default;
  // The frame the record keeps (the Fw93 record its last accepted frame), else empty.
  virtual std::span<const uint8_t> Bytes() const = 0;
  // The larger of RMS and peak power; NaN when either is NaN.
  virtual float Power() const = 0;
  virtual float SWR() const = 0;
  // Decodes a frame; a frame of another size, or with a reading that is not finite, leaves the
  // record unchanged.
  virtual common::Status SetBytes(std::span<const uint8_t> frame) = 0;
  virtual uint32_t Size() const = 0;
  virtual float TemperatureDevice() const = 0;
  virtual float TemperatureModule() const = 0;
  // The record as the data of the "sensors" event: fields in order under their JSON keys,
  // floats in their shortest 32-bit form; an error when a float is not finite.
  virtual common::Result<std::string> Json() const = 0;
  virtual std::unique_ptr<SensorsHeader> Clone() const = 0;
};

// Larger of two powers, NaN when either is.
float MaxPower(float rms, float peak);
// A float as a JSON number; NaN and infinities are refused.
common::Result<std::string> JsonFloat32(float v);

class Sensors final : public SensorsHeader {
 public:
  static constexpr uint32_t kSize = 34;

  std::span<const uint8_t> Bytes() const override { return {}; }
  float Power() const override { return MaxPower(RmsPower, PeakPower); }
  float SWR() const override { return HFSwr; }
  common::Status SetBytes(std::span<const uint8_t> frame) override;
  uint32_t Size() const override { return kSize; }
  float TemperatureDevice() const override { return TemperatureD; }
  float TemperatureModule() const override { return TemperatureD; }
  common::Result<std::string> Json() const override;
  std::unique_ptr<SensorsHeader> Clone() const override { return std::make_unique<Sensors>(*this); }
  // The JSON object's members without braces, for the records that embed these fields.
  common::Result<std::string> JsonMembers() const;

  uint16_t Device = 0;
  uint16_t CmdId = 0;
  uint16_t Version = 0;
  uint16_t HFFwd = 0;
  uint16_t HFRev = 0;
  uint16_t VHFFwd = 0;
  uint16_t ALC = 0;
  uint16_t Ipit = 0;
  uint16_t Upit = 0;
  float TemperatureD = 0;
  float RmsPower = 0;
  float HFSwr = 0;
  float PeakPower = 0;
};

}  // namespace vesk::udpCommands
