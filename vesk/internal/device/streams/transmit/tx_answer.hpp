#pragma once
// The transmit answer: finished 1210-byte transmit packets (10-byte stream header and 1200
// sample bytes) wait in a QueueField until the stream listener fetches one for each transmit
// request it delivered; UserAudio is the stream command through which the transmitter
// subscribes to the requests and the listener fetches the answers.
// Threads: all public methods are thread-safe. The listener's task waits in Bytes; the
// transmitter's task queues without waiting (a full queue drops); Clear and Close never wait.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "vesk/pkg/udpCommands/cmd.hpp"
#include "vesk/pkg/udpCommands/field.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::device::streams::transmit {

inline constexpr size_t kTxPacketSize = 1210;
inline constexpr size_t kQueueFieldCapacity = 2048;

// The payload length check of SetBytes; the error's message gives the length.
inline const common::Error ErrTxAnswerSize{"tx answer queue: wrong packet size"};

class QueueField final : public udpCommands::Field {
 public:
  QueueField() = default;
  QueueField(const QueueField&) = delete;
  QueueField& operator=(const QueueField&) = delete;

  // Queues a copy of a finished packet without waiting. Anything but 1210 bytes is refused;
  // on a full (or closed) queue the packet is dropped with a DEBUG line and the call succeeds.
  common::Status SetBytes(std::span<const uint8_t> packet) override;
  // The sample bytes of one packet.
  uint32_t Size() const override { return 1200; }
  // A queue has no wire layout of its own: writes nothing (out stays zero).
  void Put(std::span<uint8_t>) const override {}

  // Waits for the oldest queued packet and takes it. After Close, queued packets are still
  // handed out, then an empty one comes at once.
  std::vector<uint8_t> Bytes();
  // Silences every queued packet: the samples become zero, the header stays. Each queued packet
  // answers a request the listener has delivered (or is about to) and waits in Bytes for, so
  // dropping one would leave the listener waiting with no request left to produce another.
  void Clear();
  // Wakes a waiting Bytes for good, so the listener's task can end when the device closes.
  void Close();
  size_t Len() const;

 private:
  mutable std::mutex mu_;  // guards: packets_, closed_; the listener and the transmitter meet
  std::condition_variable queued_;
  std::deque<std::vector<uint8_t>> packets_;
  bool closed_ = false;
};

std::shared_ptr<QueueField> NewQueueField();

// The stream command of the radio's transmit stream: its header carries the transmit stream's
// ProductId and CmdId (the rest 0), which selects the requests; its Bytes is the next packet.
class UserAudio final : public udpCommands::Command {
 public:
  UserAudio(uint16_t productId, uint16_t cmdId, std::shared_ptr<QueueField> field);

  // Waits for the next finished packet; the result stays valid until the next call (the
  // listener's task is the only caller). Empty once the queue is closed and drained. With no
  // packet queued, the idle hook runs first, so that a request no task serves (the
  // transmitter is stopped) is answered all the same.
  std::span<const uint8_t> Bytes() override;
  // Set once, before the command is subscribed.
  void SetIdle(std::function<void()> idle) { idle_ = std::move(idle); }
  const udpCommands::Field& Field() const override { return *field_; }
  // The queue through which the transmitter queues its packets.
  QueueField& Field() { return *field_; }
  uint32_t FieldSize() const override { return field_->Size(); }
  const udpCommands::StreamHeader& Header() const override { return header_; }
  uint32_t HeaderSize() const override { return header_.Size(); }

  // Clear of the queue (see QueueField::Clear); never waits.
  void Clear() { field_->Clear(); }
  void Close() { field_->Close(); }

 private:
  const udpCommands::StreamHeader header_;
  const std::shared_ptr<QueueField> field_;
  std::function<void()> idle_;
  std::vector<uint8_t> last_;  // the packet Bytes handed out last
};

std::shared_ptr<UserAudio> NewUserAudio(uint16_t productId, uint16_t cmdId,
                                        std::shared_ptr<QueueField> field);

}  // namespace vesk::device::streams::transmit
