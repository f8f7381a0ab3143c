#include "vesk/internal/device/streams/receive/iq_stream.hpp"

#include <utility>
#include <vector>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {

IqStream::~IqStream() {
  if (cancelFunc_) (*cancelFunc_)();
  if (task_.joinable()) task_.join();
}

void IqStream::Start(const common::Context& ctx) {
  if (cancelFunc_) {
    logs::Errorf("IqCompressor already started");
    return;
  }
  // A task that ended because ctx ended has left its thread to be joined.
  if (task_.joinable()) task_.join();
  auto [child, cancel] = common::WithCancel(ctx);
  cancelFunc_ = cancel;
  task_ = std::jthread([this, child = std::move(child)] { process(child); });
}

void IqStream::Stop() {
  if (!cancelFunc_) {
    logs::Errorf("IqCompressor already stopped");
    return;
  }
  (*cancelFunc_)();
  cancelFunc_.reset();
  if (task_.joinable()) task_.join();
}

void IqStream::process(const common::Context& ctx) {
  // Samples left from an earlier run are gone.
  compressor_.Reset();
  std::vector<dsp::iqcompressor::Packet> packets;
  for (;;) {
    auto block = input_.Recv(ctx);
    if (!block) return;  // the context ended
    packets.clear();
    compressor_.Process(*block, packets);
    for (auto& p : packets) {
      if (!output_.TrySend(std::move(p))) logs::Errorf("iq compressor output channel is full");
    }
  }
}

}  // namespace vesk::device::streams::receive
