/*
 * Checks PCM frames and turns each into one Opus packet, with the libopus state held in a byte
 * vector the object owns. Create validates the arguments, initialises the state and only then sets
 * p_; encoding and SetBitrate refuse a null p_. The three encode methods share checkFrame and
 * differ in sample type and in where the packet goes: a new vector, the caller's span or a ring.
 */
#include "vesk/internal/dsp/opus/encoder.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/format.hpp"
#include "vesk/internal/dsp/opus/opus_ctl.hpp"
#include "vesk/internal/dsp/opus/ring_buffer_bytes_frame.hpp"

namespace vesk::dsp::opus {
namespace {

constexpr std::array<int, 5> sampleRates = {8000, 12000, 16000, 24000, 48000};
constexpr std::array<float, 6> frameSizes = {2.5f, 5, 10, 20, 40, 60};  // ms

}  // namespace

common::Status CheckSampleRateAndChannels(int sampleRate, int channels) {
  if (std::find(sampleRates.begin(), sampleRates.end(), sampleRate) == sampleRates.end()) {
    return common::Fail("error sample rate");
  }
  if (channels != 1 && channels != 2) {
    return common::Fail(
        common::Errorf("quantity of channels error, expected 1 or 2, receive: %d", channels));
  }
  return common::Ok();
}

// Converts the count to milliseconds and looks for a listed duration: 480 samples at 48000 Hz give
// 10 ms and pass, 450 give 9.375 ms and fail. A count of 0 comes out as 0 ms and fails.
bool IsFrameSize(int sampleRate, size_t samplesPerChannel) {
  // In 32-bit floating point, as the frame durations are.
  const float d =
      1000.0f / (static_cast<float>(sampleRate) / static_cast<float>(samplesPerChannel));
  for (float t : frameSizes) {
    // The tolerance absorbs rounding yet is far below one sample, which lasts about 0.021 ms at
    // 48000 Hz.
    if (d - t < 0.001f && t - d < 0.001f) return true;
  }
  return false;
}

Encoder::Encoder(Encoder&& other) noexcept
    : state_(std::move(other.state_)),
      p_(std::exchange(other.p_, nullptr)),
      sampleRate_(other.sampleRate_),
      channels_(other.channels_),
      app_(other.app_) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    state_ = std::move(other.state_);
    // p_ points into the heap block that state_ has just taken over, so the two must move
    // together.
    p_ = std::exchange(other.p_, nullptr);
    sampleRate_ = other.sampleRate_;
    channels_ = other.channels_;
    app_ = other.app_;
  }
  return *this;
}

common::Result<Encoder> Encoder::Create(int sampleRate, int channels, Application app) {
  if (auto st = CheckSampleRateAndChannels(sampleRate, channels); !st) {
    return common::Fail(st.error());
  }
  Encoder e;
  e.state_.resize(static_cast<size_t>(opus_encoder_get_size(channels)));
  auto* p = reinterpret_cast<OpusEncoder*>(e.state_.data());
  // An application code libopus does not know is caught here, not by the checks above.
  const int rc = opus_encoder_init(p, sampleRate, channels, app);
  if (rc != OPUS_OK) return common::Fail(common::Errorf("error init: %d", rc));
  e.p_ = p;
  e.sampleRate_ = sampleRate;
  e.channels_ = channels;
  e.app_ = app;
  return e;
}

// The remainder is tested first because the division would hide it: 961 samples in stereo would
// round down to a valid 480. channels_ must not be 0, so callers test p_ before this.
common::Status Encoder::checkFrame(size_t count) const {
  if (count % static_cast<size_t>(channels_) != 0) {
    return common::Fail("opus: input buffer length must be multiple of channels");
  }
  if (!IsFrameSize(sampleRate_, count / static_cast<size_t>(channels_))) {
    return common::Fail("opus: input buffer not match to available frame size");
  }
  return common::Ok();
}

common::Result<std::vector<uint8_t>> Encoder::Encode(std::span<const int16_t> pcm) {
  if (p_ == nullptr) return common::Fail(ErrNil);
  if (pcm.empty()) return common::Fail("opus: no data supplied");
  if (auto st = checkFrame(pcm.size()); !st) return common::Fail(st.error());
  std::vector<uint8_t> buf(kMaxPacketBytes);
  // The frame check limits pcm to 60 ms, at most 5760 samples in all, so the cast to int cannot
  // overflow.
  const int n = opus_encode(p_, pcm.data(), static_cast<int>(pcm.size()) / channels_, buf.data(),
                            static_cast<int32_t>(buf.size()));
  if (n < 0) return common::Fail(common::Errorf("%d", n));
  return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
}

common::Result<int> Encoder::EncodeFloat(std::span<const float> pcm, std::span<uint8_t> out) {
  if (p_ == nullptr) return common::Fail(ErrNil);
  if (pcm.empty()) return common::Fail("opus: no data supplied");
  if (out.empty()) return common::Fail("opus: no target buffer");
  if (auto st = checkFrame(pcm.size()); !st) return common::Fail(st.error());
  // libopus takes this as the most bytes it may write, so the packet cannot overrun out.
  const int32_t cap = static_cast<int32_t>(std::min<size_t>(out.size(), INT32_MAX));
  const int n =
      opus_encode_float(p_, pcm.data(), static_cast<int>(pcm.size()) / channels_, out.data(), cap);
  if (n < 0) return common::Fail(common::Errorf("%d", n));
  return n;
}

common::Status Encoder::EncodeFloatInRing(std::span<const float> pcm, RingBufferBytesFrame& ring) {
  if (p_ == nullptr) return common::Fail(ErrNil);
  if (pcm.empty()) return common::Fail("opus: no data supplied");
  if (auto st = checkFrame(pcm.size()); !st) return st;
  std::array<uint8_t, kMaxPacketBytes> buf;
  const int n = opus_encode_float(p_, pcm.data(), static_cast<int>(pcm.size()) / channels_,
                                  buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return common::Fail(common::Errorf("opus error: %d\n", n));
  // Reached only after a successful encode, so a failed frame adds nothing to the ring.
  ring.Write({buf.data(), static_cast<size_t>(n)});
  return common::Ok();
}

common::Status Encoder::SetBitrate(int bitrate) {
  if (p_ == nullptr) return common::Fail(ErrNil);
  // 1000 becomes 6000 and 600000 becomes 510000; an out-of-range request is not an error.
  const int clamped = std::clamp(bitrate, kMinBitrate, kMaxBitrate);
  const int rc = encoder_set_bitrate(p_, clamped);
  if (rc != OPUS_OK) return common::Fail(common::Errorf("set bitrate error code: %d", rc));
  return common::Ok();
}

void Encoder::Reset() {
  if (p_ != nullptr) (void)reset_encoder_state(p_);
}

}  // namespace vesk::dsp::opus
