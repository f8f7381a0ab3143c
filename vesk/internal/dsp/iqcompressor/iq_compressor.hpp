#pragma once
// Turns a receiver's IQ stream into Opus packets for the user: one stereo Opus stream at
// 48 kHz (in-phase left, quadrature right, full scale 1.0, not rescaled), 200 kbit/s, one packet
// per 10 ms frame of 480 samples. Samples short of a frame wait for the next block; a block that
// does not fit the sample ring is dropped with an ERROR line.
// Thread-safety: none; owned by the task that feeds it (the receiver's IQ stream).

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/internal/dsp/buffers/ring.hpp"
#include "vesk/internal/dsp/opus/encoder.hpp"
#include "vesk/internal/dsp/opus/ring_buffer_bytes_frame.hpp"

namespace vesk::dsp::iqcompressor {

using IqBlock = std::vector<std::complex<double>>;
using Packet = std::vector<uint8_t>;

inline constexpr int kSampleRate = 48000;     // Hz
inline constexpr int kBitrate = 200000;       // bit/s
inline constexpr size_t kFrameSamples = 480;  // 10 ms
inline constexpr uint32_t kSampleRingSize = 8192;
inline constexpr uint32_t kPacketRingSlots = 32;

class IqCompressor {
 public:
  IqCompressor();
  IqCompressor(const IqCompressor&) = delete;
  IqCompressor& operator=(const IqCompressor&) = delete;

  // The packets this block completes, appended to out.
  void Process(std::span<const std::complex<double>> block, std::vector<Packet>& out);
  // Forgets the samples short of a frame: the next block starts a new run of frames. The
  // encoder keeps its state.
  void Reset();

 private:
  opus::Encoder encoder_;
  buffers::Ring<std::complex<double>> ring_{kSampleRingSize};
  std::vector<std::complex<double>> frame_ = std::vector<std::complex<double>>(kFrameSamples);
  std::vector<float> interleaved_ = std::vector<float>(2 * kFrameSamples);
  opus::RingBufferBytesFrame packets_{kPacketRingSlots};
};

}  // namespace vesk::dsp::iqcompressor
