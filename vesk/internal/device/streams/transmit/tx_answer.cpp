/*
 * Passes finished packets from the transmitter's side to the listener's through one deque:
 * SetBytes and the idle answerer append at the back, Bytes takes from the front. Both ways of
 * adding end in queue, which applies the limit and wakes the reader, and both hold mu_ while they
 * do it.
 */
#include "vesk/internal/device/streams/transmit/tx_answer.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::transmit {

common::Status QueueField::SetBytes(std::span<const uint8_t> packet) {
  if (packet.size() != kTxPacketSize) {
    return common::Fail(
        common::WrapWith(common::Sprintf("tx answer queue: want 1210 bytes, got %d", packet.size()),
                         ErrTxAnswerSize));
  }
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    queued = queue(packet);
  }
  if (!queued) logs::Debugf("Queue field is full, skip msg");
  return common::Ok();
}

bool QueueField::queue(std::span<const uint8_t> packet) {
  if (closed_ || packets_.size() >= kQueueFieldCapacity) return false;
  packets_.emplace_back(packet.begin(), packet.end());
  queued_.notify_one();
  return true;
}

void QueueField::answerIdle() {
  if (served_ || !idle_) return;
  // Runs until no request waits, so that one call catches up with the whole backlog in its order.
  while (const auto packet = idle_()) {
    if (!queue(*packet)) logs::Debugf("Queue field is full, skip msg");
  }
}

void QueueField::SetServed(bool on) {
  std::lock_guard lock(mu_);
  // Set first because answerIdle tests it: true makes the call below do nothing, false lets it
  // answer the leftovers before the lock is released.
  served_ = on;
  answerIdle();
}

std::vector<uint8_t> QueueField::Bytes() {
  std::unique_lock lock(mu_);
  // Must come before the wait: an unserved request gets its packet only when something runs the
  // idle answerer.
  if (packets_.empty()) answerIdle();
  queued_.wait(lock, [this] { return !packets_.empty() || closed_; });
  // An empty deque after the wait can only mean closed and drained.
  if (packets_.empty()) return {};
  std::vector<uint8_t> p = std::move(packets_.front());
  packets_.pop_front();
  return p;
}

void QueueField::Clear() {
  std::lock_guard lock(mu_);
  for (auto& p : packets_) {
    std::fill(p.begin() + udpCommands::kStreamHeaderSize, p.end(), uint8_t{0});
  }
}

void QueueField::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  queued_.notify_all();
}

size_t QueueField::Len() const {
  std::lock_guard lock(mu_);
  return packets_.size();
}

std::shared_ptr<QueueField> NewQueueField() { return std::make_shared<QueueField>(); }

UserAudio::UserAudio(uint16_t productId, uint16_t cmdId, std::shared_ptr<QueueField> field)
    : header_(productId, cmdId, 0, 0, 0, 0), field_(std::move(field)) {}

std::span<const uint8_t> UserAudio::Bytes() {
  last_ = field_->Bytes();
  return last_;
}

std::shared_ptr<UserAudio> NewUserAudio(uint16_t productId, uint16_t cmdId,
                                        std::shared_ptr<QueueField> field) {
  return std::make_shared<UserAudio>(productId, cmdId, std::move(field));
}

}  // namespace vesk::device::streams::transmit
