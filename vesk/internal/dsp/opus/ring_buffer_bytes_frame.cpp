#include "vesk/internal/dsp/opus/ring_buffer_bytes_frame.hpp"

#include "common/error.hpp"

namespace vesk::dsp::opus {

RingBufferBytesFrame::RingBufferBytesFrame(uint32_t size, common::Clock& clock)
    : size_(size),
      mask_(size - 1),
      buffer_(size),
      frameForWrite_(size),
      fullLog_("RingBufferBytesFrame:Write:ringbuffer is filled", clock) {
  if (size == 0 || (size & (size - 1)) != 0) {
    common::Fatal("ring buffer size must be a power of two");
  }
}

void RingBufferBytesFrame::Write(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  if (frameForWrite_.load(std::memory_order_relaxed) == 0) {
    fullLog_.Errorf("ringbuffer is filled");
    return;
  }
  frameForWrite_.fetch_sub(1, std::memory_order_acq_rel);
  buffer_[writePtr_].assign(packet.begin(), packet.end());
  writePtr_ = (writePtr_ + 1) & mask_;
  frameForRead_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<uint8_t> RingBufferBytesFrame::Read() {
  std::lock_guard lock(mu_);
  if (frameForRead_.load(std::memory_order_relaxed) == 0) return {};
  frameForRead_.fetch_sub(1, std::memory_order_acq_rel);
  std::vector<uint8_t> out = buffer_[readPtr_];
  readPtr_ = (readPtr_ + 1) & mask_;
  frameForWrite_.fetch_add(1, std::memory_order_acq_rel);
  return out;
}

void RingBufferBytesFrame::Clear() {
  std::lock_guard lock(mu_);
  frameForRead_.store(0, std::memory_order_release);
  readPtr_ = 0;
  writePtr_ = 0;
  frameForWrite_.store(size_, std::memory_order_release);
}

}  // namespace vesk::dsp::opus
