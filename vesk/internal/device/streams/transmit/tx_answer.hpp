#pragma once
// The transmit answer: finished 1210-byte transmit packets (10-byte stream header and 1200
// sample bytes) wait in a QueueField until the stream listener fetches one for each transmit
// request it delivered; UserAudio is the stream command through which the transmitter
// subscribes to the requests and the listener fetches the answers.
// The queue also answers the requests that no task serves: while the transmitter's request task
// does not run, the idle answerer gives each waiting request its silent packet, under the
// queue's lock, so that those answers and the request task's keep the requests' order.
// Threads: all public methods are thread-safe. The listener's task waits in Bytes; the
// transmitter's task queues without waiting (a full queue drops); Clear and Close never wait.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // The silent answer of the next request that waits, none when none does; it takes the
  // request. Runs under the queue's lock: it must not call the queue or wait.
  using IdleAnswer = std::function<std::optional<std::array<uint8_t, kTxPacketSize>>()>;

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

  // Waits for the oldest queued packet and takes it. With none queued and no task serving the
  // requests, the idle answerer runs first. After Close, queued packets are still handed out,
  // then an empty one comes at once.
  std::vector<uint8_t> Bytes();
  // Set once, before the queue is used; the queue is unserved until SetServed(true).
  void SetIdle(IdleAnswer idle) { idle_ = std::move(idle); }
  // While served, the request task answers every request; when the serving ends, the idle
  // answerer answers what it left, and from then on every request Bytes finds unanswered.
  void SetServed(bool on);
  // Silences every queued packet: the samples become zero, the header stays. Each queued packet
  // answers a request the listener has delivered (or is about to) and waits in Bytes for, so
  // dropping one would leave the listener waiting with no request left to produce another.
  void Clear();
  // Wakes a waiting Bytes for good, so the listener's task can end when the device closes.
  void Close();
  size_t Len() const;

 private:
  bool queue(std::span<const uint8_t> packet);  // needs mu_; false when full or closed
  void answerIdle();                            // needs mu_

  IdleAnswer idle_;
  // Held while the idle answerer runs; the listener, the transmitter's tasks and its Start meet
  // there.
  mutable std::mutex mu_;  // guards: packets_, closed_, served_
  std::condition_variable queued_;
  std::deque<std::vector<uint8_t>> packets_;
  bool closed_ = false;
  bool served_ = false;
};

std::shared_ptr<QueueField> NewQueueField();

// The stream command of the radio's transmit stream: its header carries the transmit stream's
// ProductId and CmdId (the rest 0), which selects the requests; its Bytes is the next packet.
class UserAudio final : public udpCommands::Command {
 public:
  UserAudio(uint16_t productId, uint16_t cmdId, std::shared_ptr<QueueField> field);

  // Waits for the next finished packet; the result stays valid until the next call (the
  // listener's task is the only caller). Empty once the queue is closed and drained. A request
  // no task serves (the transmitter is stopped) is answered by the queue's idle answerer.
  std::span<const uint8_t> Bytes() override;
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
  std::vector<uint8_t> last_;  // the packet Bytes handed out last
};

std::shared_ptr<UserAudio> NewUserAudio(uint16_t productId, uint16_t cmdId,
                                        std::shared_ptr<QueueField> field);

}  // namespace vesk::device::streams::transmit
