#include "vesk/internal/device/streams/receive/chain_gain.hpp"

#include <cmath>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {

ChainGain::ChainGain(std::unique_ptr<dsp::AGC> block)
    : block_(std::move(block)), sampleRate_(block_->SampleRate()) {}

void ChainGain::post(command c) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(c));
  }
  anyQueued_.store(true, std::memory_order_release);
}

void ChainGain::ApplyQueued() {
  if (!anyQueued_.exchange(false, std::memory_order_acquire)) return;
  std::vector<command> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(queued_);
  }
  for (auto& c : taken) c(*block_);
  sampleRate_.store(block_->SampleRate(), std::memory_order_relaxed);
}

void ChainGain::Clear() {
  post([](dsp::AGC& a) { a.Clear(); });
}

void ChainGain::SetAttack(double ms) {
  post([ms](dsp::AGC& a) { a.SetAttack(ms); });
}

void ChainGain::SetDecay(double ms) {
  post([ms](dsp::AGC& a) { a.SetDecay(ms); });
}

void ChainGain::SetEnabled(bool on) {
  post([on](dsp::AGC& a) { a.SetEnabled(on); });
}

void ChainGain::SetHangTime(double ms) {
  post([ms](dsp::AGC& a) { a.SetHangTime(ms); });
}

void ChainGain::SetMaxAmplitude(double db) {
  post([db](dsp::AGC& a) { a.SetMaxAmplitude(db); });
}

void ChainGain::SetMaxGain(double db) {
  post([db](dsp::AGC& a) { a.SetMaxGain(db); });
}

void ChainGain::SetMinGain(double db) {
  post([db](dsp::AGC& a) { a.SetMinGain(db); });
}

void ChainGain::SetSampleRate(double rateHz) {
  post([rateHz](dsp::AGC& a) { a.SetSampleRate(rateHz); });
}

void ChainGain::SetRxGain(double factor) {
  if (!std::isfinite(factor)) {
    logs::Errorf("AGC:SetRxGain:gain %v is not finite, keeping %v", factor, RxGain());
    return;
  }
  rxGain_.store(factor, std::memory_order_relaxed);
}

std::array<std::shared_ptr<ChainGain>, 2> NewChainGains() {
  auto [main, sub] = dsp::CreateDefaultAgc();
  return {std::make_shared<ChainGain>(std::move(main)),
          std::make_shared<ChainGain>(std::move(sub))};
}

}  // namespace vesk::device::streams::receive
