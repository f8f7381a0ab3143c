#pragma once
// The jitter buffer of the legacy transmit input: bare 48 kHz mono Opus packets of 10 ms go in
// as they arrive, 10 ms of samples come out whenever the modulator asks. Playback waits until a
// threshold of packets is stored; a missing packet is concealed by libopus, and afterwards one
// late packet is dropped per concealed frame so the delay stays where the threshold put it. The
// count of frames to make up is capped at the number of slots, so a long pause in the user's
// audio costs at most one buffer's worth of speech afterwards.
// Not thread-safe: the transmitter calls every method under its own lock.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vesk/internal/dsp/opus/decoder.hpp"
#include "vesk/internal/dsp/opus/ring_buffer_bytes_frame.hpp"

namespace vesk::dsp::opus {

inline constexpr int kSmartBufferRate = 48000;  // Hz, mono
inline constexpr uint32_t kMaxSmartBufferSlots = 1000;

class SmartBuffer {
 public:
  // No buffer when the decoder cannot be made.
  static std::unique_ptr<SmartBuffer> New(uint32_t bufferMs, uint32_t thresholdMs, bool bypass);

  // Stores or drops one received packet.
  void WriteToBuf(std::span<const uint8_t> packet);
  // 10 ms of samples (sample rate / 100 values).
  std::vector<double> ReadFromBuf();
  // Clears the buffer and sets a new threshold.
  void SetThresholdBufferingMS(int ms);
  // Drops everything and waits for the threshold again.
  void Clear();

  uint32_t Threshold() const { return threshold_; }
  uint32_t Slots() const { return buffer_.Size(); }
  uint32_t Stored() const { return buffer_.SizeForRead(); }
  uint32_t RecoveryCounter() const { return recoveryCounter_; }
  bool Ready() const { return ready_; }

 private:
  SmartBuffer(Decoder cdc, uint32_t slots, uint32_t threshold, bool bypass);

  Decoder cdc_;
  RingBufferBytesFrame buffer_;
  uint32_t recoveryCounter_ = 0;  // concealed frames not yet made up, <= slots
  uint32_t threshold_;
  bool ready_ = false;
  bool bypass_;
};

inline std::unique_ptr<SmartBuffer> NewSmartBuffer(uint32_t bufferMs, uint32_t thresholdMs,
                                                   bool bypass) {
  return SmartBuffer::New(bufferMs, thresholdMs, bypass);
}

}  // namespace vesk::dsp::opus
