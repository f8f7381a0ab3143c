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
  {
    std::lock_guard lock(mu_);
    if (!closed_ && packets_.size() < kQueueFieldCapacity) {
      packets_.emplace_back(packet.begin(), packet.end());
      queued_.notify_one();
      return common::Ok();
    }
  }
  logs::Debugf("Queue field is full, skip msg");
  return common::Ok();
}

std::vector<uint8_t> QueueField::Bytes() {
  std::unique_lock lock(mu_);
  queued_.wait(lock, [this] { return !packets_.empty() || closed_; });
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
  if (idle_ && field_->Len() == 0) idle_();
  last_ = field_->Bytes();
  return last_;
}

std::shared_ptr<UserAudio> NewUserAudio(uint16_t productId, uint16_t cmdId,
                                        std::shared_ptr<QueueField> field) {
  return std::make_shared<UserAudio>(productId, cmdId, std::move(field));
}

}  // namespace vesk::device::streams::transmit
