#pragma once
// The running half of a session: runs the queued user commands strictly one at
// a time, and carries every receiver's audio, IQ, spectrum and JSON events, the
// bandscope rows and the session's outbox to the user. Binary payloads get the
// 18-byte user frame header (each stream its own, with its own counter); JSON
// events pass unchanged as text. One task is the only writer of these frames
// and of the session's other messages for the user (the outbox, which every
// other source posts to): it takes them from the stream queues and the outbox,
// woken by their arrivals, and a user who reads slowly holds it alone, so the
// stream queues and the outbox decide what is dropped or waits.
// Threads: Start starts the command runner and the writer; both end with the
// session context. The destructor cancels and joins them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "vesk/internal/device/commands/headers/client.hpp"
#include "vesk/internal/device/link/connection.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device {

using cloudCommands::TaskQueue;
// The view of the stream storage the session needs: Bandscope, Receiver and
// Receivers.
using receivers = streams::Storage;

using outgoing = device::outbox::Outgoing;

class Device {
 public:
  // conn, outbox, received and the storage must outlive the device.
  Device(link::Connection& conn, device::outbox::Outbox& outbox, TaskQueue& received,
         std::shared_ptr<receivers> streams);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Starts the command runner and the frame writer; returns at once.
  void Start(const common::Context& ctx);

 private:
  void handleCommands(const common::Context& ctx);
  void sendStreams(const common::Context& ctx);

  link::Connection& conn_;
  device::outbox::Outbox& outbox_;
  TaskQueue& received_;
  const std::shared_ptr<receivers> streams_;
  common::CancelFunc cancel_;
  device::outbox::Outbox::Serving serving_;
  std::vector<std::jthread> tasks_;  // last: joined before the members they use go
};

std::unique_ptr<Device> New(link::Connection& conn, device::outbox::Outbox& outbox,
                            TaskQueue& tasks, std::shared_ptr<receivers> streams);

// The header's Length set to the payload size, then header and payload in one
// new buffer. A payload the 16-bit Length cannot describe (65536 bytes or more)
// is refused: none, with a line of its own, since a stream may bring one a block.
[[nodiscard]] std::optional<std::string> frame(commands::headers::Client& header,
                                               std::span<const uint8_t> payload);
// Codec, channels, bytes per sample, rate and counter from the audio record,
// then frame.
[[nodiscard]] std::optional<std::string> audioFrame(commands::headers::Client& header,
                                                    const streams::receive::Audio& audio);

}  // namespace vesk::device
