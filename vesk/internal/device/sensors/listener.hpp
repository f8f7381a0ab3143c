#pragma once
// Keeps the latest telemetry of a transceiver and sends each new reading to the user as the
// "sensors" event. The frames come from a stream or event listener, subscribed at construction
// under a key with only the command id set (on a stream listener that key is also the answer).
// The USB receiver's listener sits on the FTDI stream listener, which delivers only samples:
// it never sends an event and its record stays all zeros.
// Threads: one Process task; Sensors() from any task returns a copy taken under the lock, so a
// reader never sees the record the next frame is overwriting.

#include <memory>
#include <mutex>

#include "common/context.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::device::sensors {

inline constexpr size_t kInputSize = 1024;

// The interface the RX/TX switcher reads (named apart from its operation Sensors, which C++
// would take for a constructor).
class SensorsReader {
 public:
  virtual ~SensorsReader() = default;
  virtual void Process(const common::Context& ctx) = 0;
  // A copy of the latest record.
  virtual std::unique_ptr<udpCommands::SensorsHeader> Sensors() const = 0;
};

class Listener final : public SensorsReader {
 public:
  // connection must outlive the listener.
  static std::unique_ptr<Listener> NewListener(communication::Listener& source,
                                               std::unique_ptr<udpCommands::SensorsHeader> record,
                                               uint16_t cmdId, client::Connection* connection);

  void Process(const common::Context& ctx) override;
  std::unique_ptr<udpCommands::SensorsHeader> Sensors() const override;

 private:
  Listener(std::unique_ptr<udpCommands::SensorsHeader> record, client::Connection* connection);

  client::Connection* client_;
  std::unique_ptr<udpCommands::SensorsHeader> current_;
  communication::QueuePtr input_;
  mutable std::mutex mu_;  // guards: current_
};

}  // namespace vesk::device::sensors
