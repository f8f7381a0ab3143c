#pragma once
// Keeps the latest telemetry of a transceiver and sends each new reading to the user as the
// "sensors" event, through the session's outbox: a user who reads slowly never holds the
// listener, and when the outbox is full the newest reading takes the place of an older one. The
// frames come from a stream or event listener, subscribed at construction under a key with only the
// command id set (on a stream listener that key is also the answer). The USB receiver's listener
// sits on the FTDI stream listener, which delivers only samples: it never sends an event and its
// record stays all zeros. Threads: one Process task, which owns the record it decodes into and
// publishes a copy of it with the frame count after every frame; Sensors() and Frames() from any
// task read that copy, so a reader never sees the record the next frame is overwriting.

#include <memory>

#include "common/context.hpp"
#include "common/latest.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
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
  // outbox must outlive the listener.
  static std::unique_ptr<Listener> NewListener(communication::Listener& source,
                                               std::unique_ptr<udpCommands::SensorsHeader> record,
                                               uint16_t cmdId, device::outbox::Outbox* outbox);

  void Process(const common::Context& ctx) override;
  std::unique_ptr<udpCommands::SensorsHeader> Sensors() const override;
  // Frames taken so far, whether they changed the record or not.
  uint64_t Frames() const;

 private:
  Listener(std::unique_ptr<udpCommands::SensorsHeader> record, device::outbox::Outbox* outbox);

  // What the Process task last published: the record as of a frame, never changed after.
  struct published {
    std::shared_ptr<const udpCommands::SensorsHeader> record;
    uint64_t frames = 0;
  };

  device::outbox::Outbox* outbox_;
  // The Process task's own.
  std::unique_ptr<udpCommands::SensorsHeader> current_;
  std::shared_ptr<const udpCommands::SensorsHeader> shared_;  // current_ as last published
  uint64_t frames_ = 0;
  communication::QueuePtr input_;
  // The Process task writes it, the RX/TX switcher and the tuner read it.
  common::Latest<published> published_;
};

}  // namespace vesk::device::sensors
