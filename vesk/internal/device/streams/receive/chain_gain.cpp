/*
 * Turns each setter into a command that runs on the task serving the matching inbox, or at once on
 * the caller while none serves it. The AGC setters go through post to the block; the receive gain
 * goes to the router through a second inbox and never touches the block.
 */
#include "vesk/internal/device/streams/receive/chain_gain.hpp"

#include <cmath>
#include <utility>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {
namespace {

// The settings of the gain's inbox.
enum : common::Inbox::Setting {
  kClear = 1,
  kAttack,
  kDecay,
  kEnabled,
  kHangTime,
  kMaxAmplitude,
  kMaxGain,
  kMinGain,
  kSampleRate,
};

// The settings of the router's inbox.
enum : common::Inbox::Setting {
  // These may repeat the numbers above because they are posted to a different inbox.
  kRxGain = 1,
  kRxGainRefused,
};

}  // namespace

// The rate is read through block_, since the parameter has been moved from by then; block_ must
// therefore stay declared before sampleRate_, and block must not be null.
ChainGain::ChainGain(std::unique_ptr<dsp::AGC> block)
    : block_(std::move(block)), sampleRate_(block_->SampleRate()) {}

// The rate is stored after every command, so the getter need not read the block from another task.
// While the inbox is served, posting 96000 leaves SampleRate() at 48000 until ApplyQueued.
void ChainGain::post(common::Inbox::Setting setting, std::function<void(dsp::AGC&)> c) {
  inbox_.Post(setting, [this, c = std::move(c)] {
    c(*block_);
    sampleRate_.store(block_->SampleRate(), std::memory_order_relaxed);
  });
}

void ChainGain::Clear() {
  post(kClear, [](dsp::AGC& a) { a.Clear(); });
}

void ChainGain::SetAttack(double ms) {
  post(kAttack, [ms](dsp::AGC& a) { a.SetAttack(ms); });
}

void ChainGain::SetDecay(double ms) {
  post(kDecay, [ms](dsp::AGC& a) { a.SetDecay(ms); });
}

void ChainGain::SetEnabled(bool on) {
  post(kEnabled, [on](dsp::AGC& a) { a.SetEnabled(on); });
}

void ChainGain::SetHangTime(double ms) {
  post(kHangTime, [ms](dsp::AGC& a) { a.SetHangTime(ms); });
}

void ChainGain::SetMaxAmplitude(double db) {
  post(kMaxAmplitude, [db](dsp::AGC& a) { a.SetMaxAmplitude(db); });
}

void ChainGain::SetMaxGain(double db) {
  post(kMaxGain, [db](dsp::AGC& a) { a.SetMaxGain(db); });
}

void ChainGain::SetMinGain(double db) {
  post(kMinGain, [db](dsp::AGC& a) { a.SetMinGain(db); });
}

void ChainGain::SetSampleRate(double rateHz) {
  post(kSampleRate, [rateHz](dsp::AGC& a) { a.SetSampleRate(rateHz); });
}

void ChainGain::SetRxGain(double factor) {
  // A refusal has a setting of its own, so it never takes the place of a factor still waiting.
  if (!std::isfinite(factor)) {
    routerInbox_.Post(kRxGainRefused, [this, factor] {
      logs::Errorf("AGC:SetRxGain:gain %v is not finite, keeping %v", factor, rxGain_);
    });
    return;
  }
  routerInbox_.Post(kRxGain, [this, factor] { rxGain_ = factor; });
}

std::array<std::shared_ptr<ChainGain>, 2> NewChainGains() {
  auto [main, sub] = dsp::CreateDefaultAgc();
  return {std::make_shared<ChainGain>(std::move(main)),
          std::make_shared<ChainGain>(std::move(sub))};
}

}  // namespace vesk::device::streams::receive
