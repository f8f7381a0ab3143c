/*
 * Runs a second demodulator chain on its own task, with cancel_ as the one mark of whether it is
 * running. Start sets cancel_ and launches the task, which runs the chain and gets sendSmeter as
 * its callback; Stop cancels, clears the mark and joins. A rate change goes through the same stop
 * and start, so the chain's rates change only while no task runs.
 */
#include "vesk/internal/device/streams/receive/subrx.hpp"

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {
namespace {

constexpr chainSpec kSubChain{
    1,
    false,
    "SubRx:processAudio:%v Hz is too low for WFM, no audio",
    "SubRx:processAudio:audio buffer is full, dropping %d samples",
    "SubRx:processAudio:decimate WFM: %v",
    "failed to process audio frame on sub rx: %v",
    "SubRx:sendAudio:audio queue is full, frame %d dropped",
};

}  // namespace

SubRx::SubRx(std::shared_ptr<dsp::filters::FilterParts> filters, std::shared_ptr<ChainGain> agc,
             double rateHz, common::Clock& clock)
    : chainReceiver(kSubChain, std::move(filters), std::move(agc), nullptr, rateHz),
      clock_(clock) {}

// Only cancels: the join comes when task_ is destroyed, after the lock is released and before the
// base class's chain_ goes.
SubRx::~SubRx() {
  std::lock_guard lock(mu_);
  if (cancel_) (*cancel_)();
}

std::shared_ptr<SubRx> NewSubRx(std::shared_ptr<dsp::filters::FilterParts> filters,
                                std::shared_ptr<ChainGain> agc, double rateHz,
                                common::Clock& clock) {
  return std::make_shared<SubRx>(std::move(filters), std::move(agc), rateHz, clock);
}

void SubRx::Start(const common::Context& ctx) {
  std::lock_guard lock(mu_);
  if (cancel_) {
    logs::Errorf("SubRx already started");
    return;
  }
  chain_.prepare();
  auto [child, cancel] = common::WithCancel(ctx);
  cancel_ = std::move(cancel);
  // The task holds its own copy of child, since Start returns while it runs.
  task_ = std::jthread([this, child] { chain_.run(child, [this] { sendSmeter(); }); });
}

void SubRx::Stop() {
  std::lock_guard lock(mu_);
  if (!cancel_) {
    logs::Errorf("SubRx already stopped");
    return;
  }
  (*cancel_)();
  cancel_.reset();
  // Assigning an empty thread joins the old one with mu_ held, so the task must never wait for
  // mu_.
  task_ = {};
}

bool SubRx::isRunning() {
  std::lock_guard lock(mu_);
  return cancel_.has_value();
}

double SubRx::CurrentSampleRate() {
  std::lock_guard lock(mu_);
  return chain_.rates().current;
}

void SubRx::SetSampleRate(const common::Context& ctx, double hz) {
  bool ran = false;
  {
    std::lock_guard lock(mu_);
    if (cancel_) {
      // The rates are the task's: it ends before they change.
      (*cancel_)();
      cancel_.reset();
      task_ = {};
      ran = true;
    }
    chain_.setRate(hz);
  }
  // Start locks mu_ itself, so it is called after the block has released it.
  if (ran) Start(ctx);
}

void SubRx::sendSmeter() {
  const auto now = clock_.Now();
  // With an event at 0 ms, 49 ms is refused and 50 ms passes.
  if (now - smeterAt_ < kSubSmeterInterval) return;
  auto level = chain_.meter.Dbm();
  if (!level.New) return;
  // Set before the send, so an event dropped on a full queue still uses up its interval, while a
  // level that is not new does not.
  smeterAt_ = now;
  auto text = event("smeter", SmeterData{chain_.receiver, 1, level.Dbm});
  if (!text.empty() && !chain_.jsonChannel.TrySend(Bytes(text.begin(), text.end()))) {
    logs::Warnf("SubRx:sendSmeter:json channel is full");
  }
}

}  // namespace vesk::device::streams::receive
