#pragma once
// The Fw93 firmware's 46-byte telemetry frame: an 18-byte device header (command 24) and the
// readings, kept as a `Sensors` record with an optional SWR correction set by the driver. The
// record keeps its last accepted frame so the listener sends only frames that changed.
// Thread-safety: a plain value owned by one task.

#include <functional>
#include <vector>

#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::udpCommands {

inline constexpr uint16_t kFw93SensorsCmdId = 24;

class Fw93Sensors final : public SensorsHeader {
 public:
  static constexpr uint32_t kSize = 46;

  std::span<const uint8_t> Bytes() const override { return frame_; }
  float Power() const override { return record_.Power(); }
  float SWR() const override { return record_.SWR(); }
  // Any length but 46 logs at ERROR and changes nothing.
  common::Status SetBytes(std::span<const uint8_t> frame) override;
  uint32_t Size() const override { return kSize; }
  float TemperatureDevice() const override { return record_.TemperatureD; }
  float TemperatureModule() const override { return record_.TemperatureD; }
  common::Result<std::string> Json() const override { return record_.Json(); }
  std::unique_ptr<SensorsHeader> Clone() const override {
    return std::make_unique<Fw93Sensors>(*this);
  }

  // Applied to each frame's SWR reading (the BrekFw93 correction).
  void SetAdjustSwr(std::function<float(float)> adjust) { adjustSwr_ = std::move(adjust); }
  const Sensors& Record() const { return record_; }

 private:
  Sensors record_;
  std::function<float(float)> adjustSwr_;
  std::vector<uint8_t> frame_;
};

}  // namespace vesk::udpCommands
