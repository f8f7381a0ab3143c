#pragma once
// Keeps the latest front-panel input state of a transceiver and publishes each new state to a
// 4-place queue (when full, the newest is not queued; Value still returns it). The driver may
// set a mapping of the input word after construction, before Process starts.
// Threads: one Process task; Value and Received from any task.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/latest.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/pkg/udpCommands/buttons_header.hpp"

namespace vesk::device::buttons {

inline constexpr size_t kInputSize = 1024;
inline constexpr size_t kOutputSize = 4;

class Buttons {
 public:
  virtual ~Buttons() = default;
  virtual void Process(const common::Context& ctx) = 0;
  virtual common::Chan<udpCommands::Buttons>& Received() = 0;
  virtual udpCommands::Buttons Value() const = 0;
};

class Listener final : public Buttons {
 public:
  static std::unique_ptr<Listener> NewListener(communication::Listener& source, uint16_t cmdId);

  void Process(const common::Context& ctx) override;
  common::Chan<udpCommands::Buttons>& Received() override { return output_; }
  udpCommands::Buttons Value() const override;
  // Applied to each frame's input word; set before Process runs.
  void SetMapData(std::function<uint32_t(uint32_t)> map);

 private:
  Listener();

  communication::QueuePtr input_;
  common::Chan<udpCommands::Buttons> output_{kOutputSize};
  std::function<uint32_t(uint32_t)> mapData_;  // set before Process, then only read by it
  // The Process task writes it, the tuner's loop reads it through Value.
  common::Latest<udpCommands::Buttons> current_;
};

}  // namespace vesk::device::buttons
