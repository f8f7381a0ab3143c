/*
 * Holds the radio's stream objects for the server and passes settings on to them. The objects are
 * fixed at construction and lent out as plain pointers; only the enabled flags change later. A new
 * rate goes to every receiver, enabled or not, while the channel count goes to the acknowledger
 * alone and leaves the flags as they are.
 */
#include "vesk/internal/device/streams/manager.hpp"

#include "vesk/internal/device/streams/acknowledger.hpp"
#include "vesk/internal/device/streams/switcher.hpp"

namespace vesk::device::streams {

DefaultStreamsManager::DefaultStreamsManager(
    std::vector<std::shared_ptr<ReceiverStreams>> receivers, std::shared_ptr<Transmitter> tx,
    std::shared_ptr<streams::Switcher> switcher, std::shared_ptr<RxAcknowledger> ack,
    std::shared_ptr<BandscopeStreams> bandscope)
    : receivers_(std::move(receivers)),
      tx_(std::move(tx)),
      switcher_(std::move(switcher)),
      ack_(std::move(ack)),
      bandscope_(std::move(bandscope)),
      enabled_(receivers_.size(), false) {
  // The flags are counted from the member receivers_, declared and so initialised before enabled_,
  // since the parameter has been moved from by then. Without receivers there is no flag 0 to set.
  if (!enabled_.empty()) enabled_[0] = true;
}

std::shared_ptr<DefaultStreamsManager> NewDefaultStreamsManager(
    std::vector<std::shared_ptr<ReceiverStreams>> receivers, std::shared_ptr<Transmitter> tx,
    std::shared_ptr<Switcher> switcher, std::shared_ptr<RxAcknowledger> ack,
    std::shared_ptr<BandscopeStreams> bandscope) {
  return std::make_shared<DefaultStreamsManager>(std::move(receivers), std::move(tx),
                                                 std::move(switcher), std::move(ack),
                                                 std::move(bandscope));
}

int DefaultStreamsManager::Channels() {
  // From the top down, so gaps count: with flags on, off, on the result is 3.
  for (int i = static_cast<int>(enabled_.size()) - 1; i >= 0; --i) {
    if (enabled_[static_cast<size_t>(i)]) return i + 1;
  }
  return 0;
}

bool DefaultStreamsManager::Enabled(int i) {
  if (i < 0 || i >= static_cast<int>(enabled_.size())) return false;
  return enabled_[static_cast<size_t>(i)];
}

ReceiverStreams* DefaultStreamsManager::Receiver(int i) {
  if (i < 0 || i >= Receivers()) return nullptr;
  return receivers_[static_cast<size_t>(i)].get();
}

// Defined here because turning a Switcher pointer into a SwitchControl one needs the full type,
// which the header only declares.
SwitchControl* DefaultStreamsManager::RxTx() { return switcher_.get(); }

void DefaultStreamsManager::SetChannels(int n) {
  if (ack_) ack_->SetChannels(n);
}

void DefaultStreamsManager::SetEnabled(int i, bool on) {
  if (i <= 0 || i >= static_cast<int>(enabled_.size())) return;
  enabled_[static_cast<size_t>(i)] = on;
}

void DefaultStreamsManager::SetSampleRate(const common::Context& ctx, double hz) {
  for (const auto& r : receivers_) {
    r->Rx()->SetSampleRate(hz);
    r->SubRX()->SetSampleRate(ctx, hz);
  }
  if (ack_) ack_->SetSampleRate(hz);
}

}  // namespace vesk::device::streams
