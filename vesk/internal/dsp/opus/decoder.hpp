#pragma once
// The Opus decoder as the rest of vesk sees it: one of the five Opus sample rates, one or two
// channels (interleaved), never forward error correction; a missing packet is concealed by
// libopus. Packets come from the remote user: a malformed one gives libopus's error, and
// nothing is written beyond the caller's buffer. Nothing here logs.
// Owned by one task at a time; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "vesk/internal/dsp/opus/encoder.hpp"

struct OpusDecoder;

namespace vesk::dsp::opus {

class Decoder {
 public:
  Decoder() = default;  // not initialised: every decode gives ErrNil
  // A moved-from one is not initialised again.
  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;

  static common::Result<Decoder> Create(int sampleRate, int channels);

  // Decodes the first `length` bytes of data into pcm; samples per channel.
  common::Result<int> DecodeFloat(std::span<const uint8_t> data, size_t length,
                                  std::span<float> pcm);
  // Conceals one lost frame of pcm.size() / channels samples per channel.
  common::Result<int> RecoveryFloat(std::span<float> pcm);
  void Reset();

  int SampleRate() const { return sampleRate_; }
  int Channels() const { return channels_; }

 private:
  common::Status checkTarget(std::span<float> pcm) const;

  std::vector<std::byte> state_;  // the libopus decoder state
  OpusDecoder* p_ = nullptr;      // start of state_
  int sampleRate_ = 0;
  int channels_ = 0;
};

inline common::Result<Decoder> CreateDecoder(int sampleRate, int channels) {
  return Decoder::Create(sampleRate, channels);
}

}  // namespace vesk::dsp::opus
