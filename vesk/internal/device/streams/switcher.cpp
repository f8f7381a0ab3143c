/*
 * Steps a four-state machine with the audio blocks themselves. TX and RX touch no audio and no
 * radio: they record the request in trxRequest_ and put a new done signal in place, and the next
 * block that Process hands to a steady state picks the request up. Each state function changes the
 * block and returns the state that the following block meets, relying on the lock Process holds.
 * Unkey leaves this order and forces the receive state without a block.
 */
#include "vesk/internal/device/streams/switcher.hpp"

#include <algorithm>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams {

namespace {
// Turns a delay into a sample count: the default 500 ms is 24000 samples, or 50 blocks of 480.
constexpr uint64_t kSamplesPerMs = 48;
}  // namespace

RxToTxSwitcher::RxToTxSwitcher(TxSwitcher* driver, std::shared_ptr<sensors::SensorsReader> sensors)
    : driver_(driver),
      sensors_(std::move(sensors)),
      muterRx_(kSwitcherRateHz, kSwitcherFadeMs),
      muterTx_(kSwitcherRateHz, kSwitcherFadeMs) {}

void RxToTxSwitcher::Run(const common::Context& ctx) {
  if (sensors_) {
    sensors_->Process(ctx);
    return;
  }
  ctx.Wait();
}

DoneSignal RxToTxSwitcher::DoneRx() {
  std::lock_guard lock(mu_);
  return doneRx_;
}

DoneSignal RxToTxSwitcher::DoneTx() {
  std::lock_guard lock(mu_);
  return doneTx_;
}

void RxToTxSwitcher::Process(std::span<std::complex<double>> block) {
  std::lock_guard lock(mu_);
  switch (current_) {
    case state::Rx:
      current_ = stateRx(block);
      break;
    case state::RxToTx:
      current_ = stateRxToTx(block);
      break;
    case state::Tx:
      current_ = stateTx(block);
      break;
    case state::TxToRx:
      current_ = stateTxToRx(block);
      break;
  }
}

void RxToTxSwitcher::TX() {
  std::lock_guard lock(mu_);
  trxRequest_ = true;
  // A new signal for each call, so one left over from an earlier switch is not taken for the
  // answer to this request.
  doneTx_ = std::make_shared<common::Chan<std::monostate>>(1);
  logs::Infof("RXToTxSwitcher: TX");
}

void RxToTxSwitcher::RX() {
  std::lock_guard lock(mu_);
  trxRequest_ = false;
  doneRx_ = std::make_shared<common::Chan<std::monostate>>(1);
  logs::Infof("RXToTxSwitcher: RX");
}

void RxToTxSwitcher::SetRxToTxDelay(uint32_t ms) {
  std::lock_guard lock(mu_);
  // 5 becomes 10 and 5000 becomes 1000. The limit is read again on each silent block, so a change
  // also applies to a delay already being counted.
  delayRxToTx_ = std::clamp(ms, kMinSwitchDelayMs, kMaxSwitchDelayMs);
}

void RxToTxSwitcher::SetTxToRxDelay(uint32_t ms) {
  std::lock_guard lock(mu_);
  delayTxToRx_ = std::clamp(ms, kMinSwitchDelayMs, kMaxSwitchDelayMs);
}

bool RxToTxSwitcher::Transmitting() {
  std::lock_guard lock(mu_);
  // A switch under way always completes, so a request taken back before the radio went back to
  // receive still counts until the switch back is done.
  return trxRequest_ || current_ != state::Rx;
}

void RxToTxSwitcher::Unkey() {
  std::lock_guard lock(mu_);
  trxRequest_ = false;
  if (current_ == state::Rx) return;
  // Fading out before the radio was keyed leaves nothing to unkey.
  const bool keyed = current_ != state::RxToTx || rxSilence_;
  logs::Infof("RXToTxSwitcher: RX at once");
  if (keyed) driver_->SetTxEnable(false);
  signal(doneRx_);
  rxSilence_ = false;
  // A count left from the abandoned switch would shorten the silence of the next one.
  counterRx_ = 0;
  counterTx_ = 0;
  muterRx_.Reset();
  current_ = state::Rx;
}

uint32_t RxToTxSwitcher::TxToRxDelay() {
  std::lock_guard lock(mu_);
  return delayTxToRx_;
}

void RxToTxSwitcher::signal(const DoneSignal& done) {
  // Unkey can get here before any RX call, when doneRx_ is still null.
  if (done) (void)done->TrySend(std::monostate{});
}

RxToTxSwitcher::state RxToTxSwitcher::stateRx(std::span<std::complex<double>> block) {
  muterRx_.VolumeUp(block);
  if (!trxRequest_) return state::Rx;
  // Both directions share one ramp position, so it must go back to the start before the fade turns
  // round.
  muterRx_.Reset();
  muterRx_.VolumeDown(block);
  return state::RxToTx;
}

RxToTxSwitcher::state RxToTxSwitcher::stateRxToTx(std::span<std::complex<double>> block) {
  if (!muterRx_.VolumeDown(block)) return state::RxToTx;
  if (!rxSilence_) {
    rxSilence_ = true;
    driver_->SetTxEnable(true);
    signal(doneTx_);
  }
  // The block that ends the fade counts in full: with blocks of 480 that is the 4th, and the 53rd
  // reaches 24000.
  counterRx_ += block.size();
  if (counterRx_ < delayRxToTx_ * kSamplesPerMs) return state::RxToTx;
  counterRx_ = 0;
  rxSilence_ = false;
  muterTx_.Reset();
  // This block is already silent, so the fade-in spends its first entries unheard and the next
  // block goes on from there.
  muterTx_.VolumeUp(block);
  return state::Tx;
}

RxToTxSwitcher::state RxToTxSwitcher::stateTx(std::span<std::complex<double>> block) {
  muterTx_.VolumeUp(block);
  if (trxRequest_) return state::Tx;
  muterTx_.Reset();
  muterTx_.VolumeDown(block);
  return state::TxToRx;
}

RxToTxSwitcher::state RxToTxSwitcher::stateTxToRx(std::span<std::complex<double>> block) {
  if (!muterTx_.VolumeDown(block)) return state::TxToRx;
  counterTx_ += block.size();
  if (counterTx_ < delayTxToRx_ * kSamplesPerMs) return state::TxToRx;
  driver_->SetTxEnable(false);
  signal(doneRx_);
  counterTx_ = 0;
  muterRx_.Reset();
  muterRx_.VolumeUp(block);
  return state::Rx;
}

std::shared_ptr<RxToTxSwitcher> NewRxToTxSwitcher(TxSwitcher* driver,
                                                  std::shared_ptr<sensors::SensorsReader> sensors) {
  return std::make_shared<RxToTxSwitcher>(driver, std::move(sensors));
}

}  // namespace vesk::device::streams
