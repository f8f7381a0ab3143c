/*
 * Wraps a libopus decoder whose state lives in a byte vector the object owns. Create hands out an
 * object only when libopus accepts the settings. A null p_ marks an object that cannot decode, so
 * decoding and concealment test it first, then check the output span and pass libopus its size in
 * samples per channel.
 */
#include "vesk/internal/dsp/opus/decoder.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <utility>

#include "common/format.hpp"
#include "vesk/internal/dsp/opus/opus_ctl.hpp"

namespace vesk::dsp::opus {

// Moving a vector hands over its heap block, so the copied pointer still aims at the state.
// Nulling the source's p_ is what makes it uninitialised.
Decoder::Decoder(Decoder&& other) noexcept
    : state_(std::move(other.state_)),
      p_(std::exchange(other.p_, nullptr)),
      sampleRate_(other.sampleRate_),
      channels_(other.channels_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    state_ = std::move(other.state_);
    p_ = std::exchange(other.p_, nullptr);
    sampleRate_ = other.sampleRate_;
    channels_ = other.channels_;
  }
  return *this;
}

common::Result<Decoder> Decoder::Create(int sampleRate, int channels) {
  if (auto st = CheckSampleRateAndChannels(sampleRate, channels); !st) {
    return common::Fail(st.error());
  }
  Decoder d;
  d.state_.resize(static_cast<size_t>(opus_decoder_get_size(channels)));
  auto* p = reinterpret_cast<OpusDecoder*>(d.state_.data());
  const int rc = opus_decoder_init(p, sampleRate, channels);
  if (rc != OPUS_OK) return common::Fail(common::Errorf("error init: %d", rc));
  // Set only after a successful init, since a non-null p_ means ready to decode.
  d.p_ = p;
  d.sampleRate_ = sampleRate;
  d.channels_ = channels;
  return d;
}

// Divides by channels_, which is 0 in a default object, so callers must check p_ first.
common::Status Decoder::checkTarget(std::span<float> pcm) const {
  if (pcm.empty()) return common::Fail("opus: target buffer empty");
  if (pcm.size() % static_cast<size_t>(channels_) != 0) {
    return common::Fail("opus: target buffer capacity must be multiple of channels");
  }
  return common::Ok();
}

common::Result<int> Decoder::DecodeFloat(std::span<const uint8_t> data, size_t length,
                                         std::span<float> pcm) {
  if (p_ == nullptr) return common::Fail(ErrNil);
  if (data.empty()) return common::Fail("opus: no data supplied");
  if (data.size() < length) {
    return common::Fail(
        common::Errorf("data length error, len(data): %d, receive: %d", data.size(), length));
  }
  if (auto st = checkTarget(pcm); !st) return common::Fail(st.error());
  // 960 floats for 2 channels leave room for 480 samples per channel; the bound keeps the cast to
  // int in range.
  const int frame =
      static_cast<int>(std::min<size_t>(pcm.size() / static_cast<size_t>(channels_), INT32_MAX));
  const int32_t len = static_cast<int32_t>(std::min<size_t>(length, INT32_MAX));
  const int n = opus_decode_float(p_, data.data(), len, pcm.data(), frame, 0);
  if (n < 0) return common::Fail(common::Errorf("opus decode error: %d", n));
  return n;
}

common::Result<int> Decoder::RecoveryFloat(std::span<float> pcm) {
  if (p_ == nullptr) return common::Fail(ErrNil);
  if (auto st = checkTarget(pcm); !st) return common::Fail(st.error());
  const int frame =
      static_cast<int>(std::min<size_t>(pcm.size() / static_cast<size_t>(channels_), INT32_MAX));
  // A null packet of length 0 tells libopus the frame was lost, and it synthesises a replacement
  // from its state.
  const int n = opus_decode_float(p_, nullptr, 0, pcm.data(), frame, 0);
  if (n < 0) return common::Fail(common::Errorf("opus decode error: %d", n));
  return n;
}

void Decoder::Reset() {
  if (p_ != nullptr) (void)reset_decoder_state(p_);
}

}  // namespace vesk::dsp::opus
