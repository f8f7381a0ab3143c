/*
 * Subscribes a queue for one command id, decodes each frame that arrives on it, stores the state
 * as the latest and offers it to the output queue.
 */
#include "vesk/internal/device/buttons/listener.hpp"

namespace vesk::device::buttons {

std::unique_ptr<Listener> Listener::NewListener(communication::Listener& source, uint16_t cmdId) {
  std::unique_ptr<Listener> l(new Listener());
  source.Receive(udpCommands::NewStreamKey(cmdId), l->input_);
  return l;
}

Listener::Listener() : input_(std::make_shared<communication::Queue>(kInputSize)) {}

udpCommands::Buttons Listener::Value() const { return current_.Get(); }

void Listener::SetMapData(std::function<uint32_t(uint32_t)> map) { mapData_ = std::move(map); }

void Listener::Process(const common::Context& ctx) {
  while (true) {
    auto frame = input_->Recv(ctx);
    if (!frame) return;
    udpCommands::Buttons value;
    if (!value.SetBytes(*frame)) continue;  // not 22 bytes: dropped
    if (mapData_) value.Data = mapData_(value.Data);
    // Stored before the send, so a task woken by the queued value never finds an older state in
    // Value.
    current_.Set(value);
    (void)output_.TrySend(value);
  }
}

}  // namespace vesk::device::buttons
