#pragma once
// The Opus encoder as the rest of vesk sees it: one of the five Opus sample rates, one or two
// channels (interleaved), and frames of exactly 2.5, 5, 10, 20, 40 or 60 ms. The codec state
// is memory of the encoder's own, initialised in place and freed with it. Nothing here logs.
// Owned by one task at a time (its users serialise their calls); not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

struct OpusEncoder;

namespace vesk::dsp::opus {

class RingBufferBytesFrame;

// Passed to libopus unchanged: 2049 audio (the IQ compressor), 2051 restricted low delay
// (user audio).
using Application = int;
inline constexpr Application kApplicationAudio = 2049;
inline constexpr Application kApplicationRestrictedLowDelay = 2051;

inline constexpr int kMinBitrate = 6000;    // bit/s
inline constexpr int kMaxBitrate = 510000;  // bit/s
inline constexpr size_t kMaxPacketBytes = 5760;

// Every encode and decode of an encoder or decoder that no constructor made.
inline const common::Error ErrNil{"opus is not init"};

// The shared checks of both directions.
common::Status CheckSampleRateAndChannels(int sampleRate, int channels);
// True when n samples per channel last one of the Opus frame durations at sampleRate.
bool IsFrameSize(int sampleRate, size_t samplesPerChannel);

class Encoder {
 public:
  Encoder() = default;  // not initialised: every operation gives ErrNil
  // A moved-from one is not initialised again.
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;

  static common::Result<Encoder> Create(int sampleRate, int channels, Application app);

  // One frame of 16-bit samples; the packet in a new array.
  common::Result<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm);
  // One frame of float samples into out; the packet length.
  common::Result<int> EncodeFloat(std::span<const float> pcm, std::span<uint8_t> out);
  // One frame of float samples, the packet appended to ring.
  common::Status EncodeFloatInRing(std::span<const float> pcm, RingBufferBytesFrame& ring);
  // Clamped to 6000..510000 bit/s.
  common::Status SetBitrate(int bitrate);
  void Reset();

  int Channels() const { return channels_; }
  int SampleRate() const { return sampleRate_; }
  Application App() const { return app_; }

 private:
  common::Status checkFrame(size_t count) const;

  std::vector<std::byte> state_;  // the libopus encoder state
  OpusEncoder* p_ = nullptr;      // start of state_
  int sampleRate_ = 0;
  int channels_ = 0;
  Application app_ = 0;
};

inline common::Result<Encoder> CreateEncoder(int sampleRate, int channels, Application app) {
  return Encoder::Create(sampleRate, channels, app);
}

}  // namespace vesk::dsp::opus
