#pragma once
// The gain control of one audio chain as the other tasks drive it. The AGC block belongs to the
// chain's audio task; a user's setter given here is posted into the gain's inbox, which the task
// serves and applies in order between two chunks (and which runs a setter at once while no task
// serves it). The receive gain belongs to the task that runs the channel's extractor (the
// router), which reads it per buffer: its setter posts into the router's inbox of the gain,
// which that task serves and applies before each buffer. The AGC's rate as last applied is kept
// here.
// Thread-safety: the GainControl methods from any task, except RxGain, which is the router's
// (or anyone's while no task serves RouterCommands); Block and ApplyQueued by the chain's audio
// task only, or by anyone while no task serves Commands.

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
  double RxGain() override { return rxGain_; }
  // The block's rate as of the last setter it ran.
  double SampleRate() override { return sampleRate_.load(std::memory_order_relaxed); }
  void SetAttack(double ms) override;
  void SetDecay(double ms) override;
  void SetEnabled(bool on) override;
  void SetHangTime(double ms) override;
  void SetMaxAmplitude(double db) override;
  void SetMaxGain(double db) override;
  void SetMinGain(double db) override;
  // A factor that is not finite is refused with an ERROR line, which the router writes as it
  // applies the refusal, so that it names the factor kept.
  void SetRxGain(double factor) override;
  void SetSampleRate(double rateHz) override;

  // The chain's side.
  dsp::AGC& Block() { return *block_; }
  // What the chain's audio task serves.
  common::Inbox& Commands() { return inbox_; }
  // Runs the waiting setters on the block, oldest first; cheap when none waits.
  void ApplyQueued() { inbox_.Apply(); }
  // What the task that runs the extractor serves and applies before each buffer.
  common::Inbox& RouterCommands() { return routerInbox_; }

 private:
  void post(common::Inbox::Setting setting, std::function<void(dsp::AGC&)> c);

  std::unique_ptr<dsp::AGC> block_;
  common::Inbox inbox_;
  std::atomic<double> sampleRate_;  // guards: the rate (Hz), from the audio task to the getter
  common::Inbox routerInbox_;
  double rxGain_ = 1;  // the router's
};

// The gains of one receiver: [0] for the main receiver, [1] for its sub-receiver, over the
// default pair of AGCs (dsp::CreateDefaultAgc).
std::array<std::shared_ptr<ChainGain>, 2> NewChainGains();

}  // namespace vesk::device::streams::receive
