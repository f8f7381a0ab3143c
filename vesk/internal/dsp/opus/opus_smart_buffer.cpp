#include "vesk/internal/dsp/opus/opus_smart_buffer.hpp"

#include <algorithm>
#include <bit>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::opus {

SmartBuffer::SmartBuffer(Decoder cdc, uint32_t slots, uint32_t threshold, bool bypass)
    : cdc_(std::move(cdc)), buffer_(slots), threshold_(threshold), bypass_(bypass) {}

std::unique_ptr<SmartBuffer> SmartBuffer::New(uint32_t bufferMs, uint32_t thresholdMs,
                                              bool bypass) {
  auto cdc = CreateDecoder(kSmartBufferRate, 1);
  if (!cdc) return nullptr;
  uint32_t n = bufferMs / 10;
  n = std::clamp<uint32_t>(n, 1, kMaxSmartBufferSlots);
  const uint32_t size = std::bit_ceil(n);
  const uint32_t threshold = std::min(thresholdMs / 10, size - 1);
  return std::unique_ptr<SmartBuffer>(new SmartBuffer(std::move(*cdc), size, threshold, bypass));
}

void SmartBuffer::WriteToBuf(std::span<const uint8_t> packet) {
  if (ready_) {
    if (recoveryCounter_ > 0) {
      --recoveryCounter_;  // a late packet makes up for one concealed frame
      return;
    }
    buffer_.Write(packet);
    return;
  }
  buffer_.Write(packet);
  if (buffer_.SizeForRead() >= threshold_) {
    ready_ = true;
    logs::Debugf("opus buffer ready");
  }
}

std::vector<double> SmartBuffer::ReadFromBuf() {
  const size_t n = static_cast<size_t>(cdc_.SampleRate() / 100);
  std::vector<double> out(n, 0.0);
  if (!ready_ || bypass_) return out;
  std::vector<float> pcm(n, 0.0f);
  if (buffer_.SizeForRead() > 0) {
    std::vector<uint8_t> packet = buffer_.Read();
    auto got = cdc_.DecodeFloat(packet, packet.size(), pcm);
    if (!got) {
      logs::Errorf("error decode opus %v", got.error());
      return out;
    }
  } else {
    // Capped at the slot count: more could never be made up within one buffer anyway, and an
    // unbounded count would drop as much speech after a pause as the pause lasted.
    if (recoveryCounter_ < buffer_.Size()) ++recoveryCounter_;
    auto got = cdc_.RecoveryFloat(pcm);
    if (!got) {
      logs::Errorf("error recovery opus");
      return out;
    }
  }
  std::copy(pcm.begin(), pcm.end(), out.begin());
  return out;
}

void SmartBuffer::Clear() {
  ready_ = false;
  auto fresh = CreateDecoder(kSmartBufferRate, 1);
  if (fresh) {
    cdc_ = std::move(*fresh);
  } else {
    // The old decoder stays, from its initial state, so the buffer remains usable.
    logs::Errorf("Error create decoder: %v\n", fresh.error());
    cdc_.Reset();
  }
  buffer_.Clear();
  recoveryCounter_ = 0;
}

void SmartBuffer::SetThresholdBufferingMS(int ms) {
  Clear();
  const uint32_t t = static_cast<uint32_t>(ms / 10);  // truncated toward zero, then unsigned
  threshold_ = std::min(t, buffer_.Size() - 1);
}

}  // namespace vesk::dsp::opus
