#pragma once
// A first-in first-out ring of whole packets with a power-of-two number of slots; each slot
// keeps its own copy of one packet. A write into a full ring drops the packet with an ERROR
// line, rate limited: a user who sends faster than the transmitter plays is no fault of the
// program's, and a line (or a stack trace) per packet would flood the log.
// Owned by one task (or used under its owner's lock): no method may run beside another.

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::opus {

class RingBufferBytesFrame {
 public:
  // size must be a power of two (1 included).
  explicit RingBufferBytesFrame(uint32_t size);

  void Write(std::span<const uint8_t> packet);
  // The oldest packet, or an empty array when none is stored.
  std::vector<uint8_t> Read();
  void Clear();

  uint32_t SizeForRead() const { return frameForRead_; }
  uint32_t SizeForWrite() const { return frameForWrite_; }
  uint32_t Size() const { return size_; }

 private:
  const uint32_t size_;
  const uint32_t mask_;
  uint32_t readPtr_ = 0;
  uint32_t writePtr_ = 0;
  std::vector<std::vector<uint8_t>> buffer_;
  uint32_t frameForRead_ = 0;
  uint32_t frameForWrite_;
};

}  // namespace vesk::dsp::opus
