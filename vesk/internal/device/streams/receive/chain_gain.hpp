#pragma once
// The gain control of one audio chain as the other tasks drive it. The AGC block belongs to the
// chain's audio task; a user's setter given here is queued, and the task applies the queue in
// order between two chunks, so a chunk never sees half a change and the samples never wait for
// a setter. The receive gain, which the extractor reads per sample pair and must see at once,
// and the AGC's rate as last applied are kept here.
// Thread-safety: the GainControl methods from any task; Block and ApplyQueued by the chain's
// audio task only, or by its owner while no task runs.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/internal/dsp/agc.hpp"

namespace vesk::device::streams::receive {

class ChainGain final : public dsp::GainControl {
 public:
  explicit ChainGain(std::unique_ptr<dsp::AGC> block);

  void Clear() override;
  // Receive gain factor 1 until set.
  double RxGain() override { return rxGain_.load(std::memory_order_relaxed); }
  // The block's rate as of the last ApplyQueued.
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
  // Runs the queued setters on the block, oldest first; cheap when none is queued.
  void ApplyQueued();

 private:
  using command = std::function<void(dsp::AGC&)>;
  void post(command c);

  std::unique_ptr<dsp::AGC> block_;
  std::mutex mu_;  // guards: queued_
  std::vector<command> queued_;
  std::atomic<bool> anyQueued_{false};  // lets the audio task skip the lock between chunks
  std::atomic<double> rxGain_{1};       // factor
  std::atomic<double> sampleRate_;      // Hz
};

// The gains of one receiver: [0] for the main receiver, [1] for its sub-receiver, over the
// default pair of AGCs (dsp::CreateDefaultAgc).
std::array<std::shared_ptr<ChainGain>, 2> NewChainGains();

}  // namespace vesk::device::streams::receive
