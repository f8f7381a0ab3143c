#include "vesk/internal/device/sensors/listener.hpp"

#include <algorithm>
#include <vector>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::sensors {

std::unique_ptr<Listener> Listener::NewListener(communication::Listener& source,
                                                std::unique_ptr<udpCommands::SensorsHeader> record,
                                                uint16_t cmdId, device::outbox::Outbox* outbox) {
  std::unique_ptr<Listener> l(new Listener(std::move(record), outbox));
  source.Receive(udpCommands::NewStreamKey(cmdId), l->input_);
  return l;
}

Listener::Listener(std::unique_ptr<udpCommands::SensorsHeader> record,
                   device::outbox::Outbox* outbox)
    : outbox_(outbox),
      current_(std::move(record)),
      shared_(current_->Clone()),
      input_(std::make_shared<communication::Queue>(kInputSize)),
      published_(published{shared_, 0}) {}

std::unique_ptr<udpCommands::SensorsHeader> Listener::Sensors() const {
  return published_.Get().record->Clone();
}

uint64_t Listener::Frames() const { return published_.Get().frames; }

void Listener::Process(const common::Context& ctx) {
  while (true) {
    auto frame = input_->Recv(ctx);
    if (!frame) return;
    ++frames_;
    const auto kept = current_->Bytes();
    const bool same = std::ranges::equal(kept, *frame);
    if (!same) {
      (void)current_->SetBytes(*frame);  // a refused frame resends the unchanged record
      shared_ = current_->Clone();
    }
    published_.Set(published{shared_, frames_});
    if (same) continue;
    auto json = current_->Json();
    if (!json) {
      logs::Errorf("error serializing sensors: %v", json.error());
      continue;
    }
    std::string event = R"({"event":"sensors","data":)" + *json + "}";
    // The radio reports before the user's link is up and after it is gone: those frames reach
    // no one, and the next one after the link comes up carries the latest values anyway.
    outbox_->Post("sensors", device::outbox::MessageType::Text, std::move(event),
                  [](const common::Status& s) {
                    if (!s && !device::outbox::LinkDown(s.error())) {
                      logs::Errorf("error on sensors write: %v", s.error());
                    }
                  });
  }
}

}  // namespace vesk::device::sensors
