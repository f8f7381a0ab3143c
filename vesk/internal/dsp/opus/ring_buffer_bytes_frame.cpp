/*
 * Stores packets in a fixed ring, where a count of free slots and a count of stored ones add up to
 * the size and decide whether a write or read goes ahead.
 */
#include "vesk/internal/dsp/opus/ring_buffer_bytes_frame.hpp"

#include "common/error.hpp"

namespace vesk::dsp::opus {

RingBufferBytesFrame::RingBufferBytesFrame(uint32_t size)
    : size_(size), mask_(size - 1), buffer_(size), frameForWrite_(size) {
  if (size == 0 || (size & (size - 1)) != 0) {
    common::Fatal("ring buffer size must be a power of two");
  }
}

void RingBufferBytesFrame::Write(std::span<const uint8_t> packet) {
  if (frameForWrite_ == 0) {
    logs::Errorf("ringbuffer is filled");
    return;
  }
  --frameForWrite_;
  buffer_[writePtr_].assign(packet.begin(), packet.end());
  // The mask wraps the index: with 4 slots, (3 + 1) & 3 is 0.
  writePtr_ = (writePtr_ + 1) & mask_;
  ++frameForRead_;
}

std::vector<uint8_t> RingBufferBytesFrame::Read() {
  if (frameForRead_ == 0) return {};
  --frameForRead_;
  std::vector<uint8_t> out = buffer_[readPtr_];
  readPtr_ = (readPtr_ + 1) & mask_;
  ++frameForWrite_;
  return out;
}

// Old bytes stay in their slots until overwritten, but no read can reach them.
void RingBufferBytesFrame::Clear() {
  frameForRead_ = 0;
  readPtr_ = 0;
  writePtr_ = 0;
  frameForWrite_ = size_;
}

}  // namespace vesk::dsp::opus
