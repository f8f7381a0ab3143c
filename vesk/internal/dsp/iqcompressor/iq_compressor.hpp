#pragma once
// Turns a receiver's IQ stream into Opus packets for the user: one stereo Opus stream at
// 48 kHz (in-phase left, quadrature right, full scale 1.0, not rescaled), 200 kbit/s, one packet
// per 10 ms frame of 480 samples. The receiver puts blocks on Input() without waiting; the
// device session reads packets from Output(). The compressor's task never waits on its output:
// a full sample ring drops the arriving block, a full output queue drops the packet, each with
// an ERROR line. Start and Stop are called by the owning receiver under its lock; the queues
// are thread-safe.

#include <complex>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "vesk/internal/dsp/opus/encoder.hpp"

namespace vesk::dsp::iqcompressor {

using IqBlock = std::vector<std::complex<double>>;
using Packet = std::vector<uint8_t>;

inline constexpr size_t kQueueCapacity = 1024;
inline constexpr int kSampleRate = 48000;     // Hz
inline constexpr int kBitrate = 200000;       // bit/s
inline constexpr size_t kFrameSamples = 480;  // 10 ms
inline constexpr uint32_t kSampleRingSize = 8192;
inline constexpr uint32_t kPacketRingSlots = 32;

class IqCompressor {
 public:
  IqCompressor();
  ~IqCompressor();  // cancels and joins the task
  IqCompressor(const IqCompressor&) = delete;
  IqCompressor& operator=(const IqCompressor&) = delete;

  // Starts the task under a child of ctx; logs and does nothing when already started.
  void Start(const common::Context& ctx);
  // Cancels the task and waits for it; logs when not started.
  void Stop();

  common::Chan<IqBlock>& Input() { return input_; }
  common::Chan<Packet>& Output() { return output_; }

 private:
  void process(const common::Context& ctx);

  std::optional<common::CancelFunc> cancelFunc_;  // set while started and not stopped
  common::Chan<IqBlock> input_{kQueueCapacity};
  common::Chan<Packet> output_{kQueueCapacity};
  opus::Encoder encoder_;  // used by the task only; keeps its state across runs
  std::jthread task_;      // last: joined before the members it uses go
};

inline std::unique_ptr<IqCompressor> NewIqCompressor() { return std::make_unique<IqCompressor>(); }

}  // namespace vesk::dsp::iqcompressor
