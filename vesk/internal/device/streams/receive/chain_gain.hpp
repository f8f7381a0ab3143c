#pragma once
// The gain control of one audio chain as the other tasks drive it. The AGC block belongs to the
// chain's audio task; a user's setter given here is posted into the gain's inbox, which the task
// serves and applies in order between two chunks (and which runs a setter at once while no task
// serves it). The receive gain, which the extractor reads per sample pair and must see at once,
// and the AGC's rate as last applied are kept here.
// Thread-safety: the GainControl methods from any task; Block and ApplyQueued by the chain's
// audio task only, or by anyone while no task serves Commands.

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "common/inbox.hpp"
#include "vesk/internal/dsp/agc.hpp"

namespace vesk::device::streams::receive {

class ChainGain final : public dsp::GainControl {
 public:
  explicit ChainGain(std::unique_ptr<dsp::AGC> block);

  void Clear() override;
  // Receive gain factor 1 until set.
  double RxGain() override { return rxGain_.load(std::memory_order_relaxed); }
  // The block's rate as of the last setter it ran.
  double SampleRate() override { return sampleRate_.load(std::memory_order_relaxed); }
  void SetAttack(double ms) override;
  void SetDecay(double ms) override;
  void SetEnabled(bool on) override;
  void SetHangTime(double ms) override;
  void SetMaxAmplitude(double db) override;
  void SetMaxGain(double db) override;
  void SetMinGain(double db) override;
  // A factor that is not finite is refused with an ERROR line.
  void SetRxGain(double factor) override;
  void SetSampleRate(double rateHz) override;

  // The chain's side.
  dsp::AGC& Block() { return *block_; }
  // What the chain's audio task serves.
  common::Inbox& Commands() { return inbox_; }
  // Runs the waiting setters on the block, oldest first; cheap when none waits.
  void ApplyQueued() { inbox_.Apply(); }

 private:
  void post(common::Inbox::Setting setting, std::function<void(dsp::AGC&)> c);

  std::unique_ptr<dsp::AGC> block_;
  common::Inbox inbox_;
  std::atomic<double> rxGain_{1};   // guards: the factor, from the setter to the extractor
  std::atomic<double> sampleRate_;  // guards: the rate (Hz), from the audio task to the getter
};

// The gains of one receiver: [0] for the main receiver, [1] for its sub-receiver, over the
// default pair of AGCs (dsp::CreateDefaultAgc).
std::array<std::shared_ptr<ChainGain>, 2> NewChainGains();

}  // namespace vesk::device::streams::receive
