#include "vesk/internal/device/communication/data_listener_ftdi.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {
namespace {

constexpr std::array<uint8_t, 3> kSync = {0x55, 0x55, 0x55};

// The index of the first sync in block, or -1.
int syncIndex(const Datagram& block) {
  auto found = std::ranges::search(block, kSync);
  if (found.empty()) return -1;
  return static_cast<int>(found.begin() - block.begin());
}

}  // namespace

DataListenerFtdi::DataListenerFtdi(std::shared_ptr<libftd::FtdiDevice> device,
                                   common::Duration retryPause)
    : device_(std::move(device)), retryPause_(retryPause) {
  std::tie(ending_, end_) = common::WithCancel(common::Context());
}

void DataListenerFtdi::Receive(CommandPtr key, QueuePtr queue) {
  std::lock_guard lock(mu_);
  channels_.push_back(Pair{std::move(key), nullptr, std::move(queue), -1});
}

void DataListenerFtdi::ReceiveChannel(CommandPtr key, uint8_t, QueuePtr queue) {
  Receive(std::move(key), std::move(queue));
}

void DataListenerFtdi::ReceiveWithCondition(AnswerCondition, CommandPtr key, QueuePtr queue) {
  Receive(std::move(key), std::move(queue));
}

void DataListenerFtdi::StopReceiving(CommandPtr, const QueuePtr& queue) {
  std::lock_guard lock(mu_);
  std::erase_if(channels_, [&](const Pair& p) { return p.input == queue; });
}

void DataListenerFtdi::Process(const common::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (ending_.Done()) return;
    ++running_;
  }
  {
    auto [child, cancel] = common::WithCancel(ctx);
    auto onEnd = ending_.OnDone(cancel);
    readUntil(child);
  }
  std::lock_guard lock(mu_);
  --running_;
  stopped_.notify_all();
}

void DataListenerFtdi::End() {
  end_();
  std::unique_lock lock(mu_);
  stopped_.wait(lock, [&] { return running_ == 0; });
}

void DataListenerFtdi::readUntil(const common::Context& ctx) {
  while (!ctx.Done()) {
    auto [block, ok] = device_->Read(kFtdiBlockSize);
    if (!ok) {
      logs::Errorf("failed to read data from device");
      // A device that was unplugged fails every read at once: without a pause the loop would
      // spin and flood the log ring with this line until the session ends.
      if (ctx.WaitFor(retryPause_)) return;
      continue;
    }
    // Stopping while a read waited: the router has unsubscribed already.
    if (ctx.Done()) return;
    // Nothing arrived within the read time-out (a stream that has not started yet, or paused):
    // no sync error, and no skip, which would throw away the first bytes of the stream.
    if (block.empty()) continue;
    if (const int index = syncIndex(block); index != 0) {
      logs::Errorf("error header index: %v\n", index);
      // Skips to the next frame boundary; past index 512 the count is negative and Read
      // refuses it, so nothing is skipped.
      (void)device_->Read(kFtdiResyncSpan - index);
    }
    deliver(std::move(block));
  }
}

void DataListenerFtdi::deliver(Datagram block) {
  std::lock_guard lock(mu_);
  // Each subscriber gets its own buffer (the queues carry values); the last one takes the
  // block itself, so a single subscriber costs no copy.
  auto last = std::find_if(channels_.rbegin(), channels_.rend(), [](const Pair& p) {
    return p.answer->Header().CmdID() == kFtdiStreamCmd;
  });
  if (last == channels_.rend()) return;
  const Pair* lastPair = &*last;
  for (const Pair& p : channels_) {
    if (p.answer->Header().CmdID() != kFtdiStreamCmd) continue;
    const bool taken =
        &p == lastPair ? p.input->TrySend(std::move(block)) : p.input->TrySend(block);
    if (!taken) {
      ++dropped_;
      logs::Warnf("DataListenerFtdi:deliver:subscriber is full, %d blocks dropped so far",
                  dropped_);
    }
    if (&p == lastPair) return;
  }
}

}  // namespace vesk::device::communication
