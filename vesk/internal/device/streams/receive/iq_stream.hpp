#pragma once
// The compressed IQ stream of a main receiver: the task that feeds the receiver's IQ blocks
// through the IQ compressor (dsp/iqcompressor) and queues its Opus packets for the device
// session. The receiver puts blocks on Input() without waiting; the task never waits on its
// output: a full output queue drops the packet with an ERROR line. Each run starts a new run of
// frames.
// Thread-safety: Start and Stop are called by the owning receiver under its lock; the queues are
// thread-safe; the compressor is the task's.

#include <cstddef>
#include <optional>
#include <thread>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "vesk/internal/dsp/iqcompressor/iq_compressor.hpp"

namespace vesk::device::streams::receive {

inline constexpr size_t kIqQueueCapacity = 1024;  // blocks in, packets out

class IqStream {
 public:
  IqStream() = default;
  ~IqStream();  // cancels and joins the task
  IqStream(const IqStream&) = delete;
  IqStream& operator=(const IqStream&) = delete;

  // Starts the task under a child of ctx; logs and does nothing when already started.
  void Start(const common::Context& ctx);
  // Cancels the task and waits for it; logs when not started.
  void Stop();

  common::Chan<dsp::iqcompressor::IqBlock>& Input() { return input_; }
  common::Chan<dsp::iqcompressor::Packet>& Output() { return output_; }

 private:
  void process(const common::Context& ctx);

  std::optional<common::CancelFunc> cancelFunc_;  // set while started and not stopped
  common::Chan<dsp::iqcompressor::IqBlock> input_{kIqQueueCapacity};
  common::Chan<dsp::iqcompressor::Packet> output_{kIqQueueCapacity};
  dsp::iqcompressor::IqCompressor compressor_;  // the task's; its encoder keeps its state
  std::jthread task_;                           // last: joined before the members it uses go
};

}  // namespace vesk::device::streams::receive
