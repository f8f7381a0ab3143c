/*
 * Routes one channel's datagrams to its receivers. The listener fills input_, and the process task
 * takes each buffer, has the extractor append its samples to the audio batch, copies them to the
 * spectrum batch and sends each batch on when it is due. Start and Stop meet under mu_, with
 * cancel_ marking a started channel; the batches have no lock, so they are resized only while no
 * process task runs. UdpDDCs builds a set of such channels over one listener.
 */
#include "vesk/internal/device/streams/receive/ddc.hpp"

#include <cmath>
#include <span>

#include "common/defer.hpp"
#include "vesk/internal/device/extractors/udp.hpp"
#include "vesk/internal/device/streams/receive/chain_gain.hpp"
#include "vesk/internal/dsp/buffers/grow.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/cmd.hpp"
#include "vesk/pkg/udpCommands/field.hpp"

namespace vesk::device::streams::receive {
namespace {

// Gives listener types one interface without asking them for a common base: L only needs these
// three methods. The shared pointer keeps the listener alive as long as the adapter.
template <typename L>
class listenerOf final : public ChannelListener {
 public:
  explicit listenerOf(std::shared_ptr<L> l) : l_(std::move(l)) {}
  void Process(const common::Context& ctx) override { l_->Process(ctx); }
  void ReceiveChannel(udpCommands::CommandPtr key, uint8_t channel,
                      communication::QueuePtr queue) override {
    l_->ReceiveChannel(std::move(key), channel, std::move(queue));
  }
  void StopReceiving(udpCommands::CommandPtr key, const communication::QueuePtr& queue) override {
    l_->StopReceiving(std::move(key), queue);
  }

 private:
  std::shared_ptr<L> l_;
};

}  // namespace

std::shared_ptr<ChannelListener> ChannelListenerOf(
    std::shared_ptr<communication::DataListener> listener) {
  return std::make_shared<listenerOf<communication::DataListener>>(std::move(listener));
}

std::shared_ptr<ChannelListener> ChannelListenerOf(
    std::shared_ptr<communication::DataListenerFtdi> listener) {
  return std::make_shared<listenerOf<communication::DataListenerFtdi>>(std::move(listener));
}

// With this option Start also runs the listener's Process on a task of its own; without it Start
// only registers the queue.
DdcOption WithListenerLoop() {
  return [](ddcOptions& o) { o.runsListener = true; };
}

DDC::DDC(std::shared_ptr<ChannelListener> listener, udpCommands::StreamHeader header,
         uint8_t channel, std::shared_ptr<extractors::Extractor> extractor,
         std::shared_ptr<streams::receive::Rx> rx, std::shared_ptr<streams::receive::SubRx> subRx,
         ddcOptions options)
    : listener_(std::move(listener)),
      cmd_(std::make_shared<udpCommands::Cmd<udpCommands::StreamHeader, udpCommands::EmptyField>>(
          header, udpCommands::EmptyField{})),
      channel_(channel),
      input_(std::make_shared<communication::Queue>(kDdcInputSize)),
      extractor_(std::move(extractor)),
      rx_(std::move(rx)),
      subRx_(std::move(subRx)),
      runsListener_(options.runsListener) {
  rx_->SetReceiver(channel_);
  subRx_->SetReceiver(channel_);
  sizeBatches();
}

// Audio has a single threshold, one chunk, while the spectrum has a target and an upper limit,
// both derived from the current rate. Rounding up keeps a fraction of a sample from shortening a
// batch.
void DDC::sizeBatches() {
  audioBatch_.target = audioBatch_.most = rx_->ChunkSamples();
  const double rate = rx_->CurrentSampleRate();
  spectrumBatch_.target = static_cast<size_t>(std::ceil(kSpectrumBatchSeconds * rate));
  spectrumBatch_.most = static_cast<size_t>(std::ceil(kSpectrumGatherSeconds * rate));
}

DDC::~DDC() {
  std::lock_guard lock(mu_);
  // Never started or already stopped, so there is nothing to unregister or cancel.
  if (!cancel_) return;
  listener_->StopReceiving(cmd_, input_);
  (*cancel_)();
}

void DDC::Start(const common::Context& ctx) {
  std::lock_guard lock(mu_);
  if (cancel_) {
    logs::Errorf("Receiver:Start:channel %d already started", channel_);
    return;
  }
  // The child context lets Stop end this channel alone, while the end of ctx ends it too. In the
  // latter case cancel_ stays set, so Stop is still needed before another Start.
  auto [child, cancel] = common::WithCancel(ctx);
  cancel_ = std::move(cancel);
  listener_->ReceiveChannel(cmd_, channel_, input_);
  if (runsListener_) listenerTask_ = std::jthread([this, child] { listener_->Process(child); });
  rx_->Start(child);
  // Sized again because the rate may have changed since the last time, and before the process task
  // exists, as that task uses the batches without a lock.
  sizeBatches();
  processTask_ = std::jthread([this, child] { process(child); });
}

void DDC::Stop() {
  std::lock_guard lock(mu_);
  if (!cancel_) {
    logs::Errorf("Receiver:Stop:channel %d already stopped", channel_);
    return;
  }
  listener_->StopReceiving(cmd_, input_);
  rx_->Stop();
  (*cancel_)();
  cancel_.reset();
  // Assigning an empty thread joins the old one, so the cancel above has to come first or this
  // would wait for a task that was never told to end. Holding mu_ meanwhile is possible because
  // process does not take it.
  processTask_ = {};
  listenerTask_ = {};
}

void DDC::process(const common::Context& ctx) {
  // The extractor's blanker and notches are this task's while it runs.
  common::Inbox& inputCommands = rx_->Filters().Commands(dsp::filters::Part::Input);
  common::Inbox& gainCommands = rx_->Gain().RouterCommands();
  inputCommands.Serve();
  gainCommands.Serve();
  // Runs on every way out of the loop, so setters posted later run at once on their caller instead
  // of waiting for a task that has ended.
  const common::Defer leave([&inputCommands, &gainCommands] {
    gainCommands.Leave();
    inputCommands.Leave();
  });
  for (;;) {
    // A queue that still holds buffers answers even after ctx ended: a stopping task leaves them.
    auto buffer = input_->Recv(ctx);
    if (!buffer || ctx.Done()) return;
    Handle(*buffer);
  }
}

void DDC::Handle(const communication::Datagram& buffer) {
  // Waiting commands are applied before the buffer is parsed, so they hold for all of its samples
  // and never change in the middle of one.
  rx_->RouterCommands().Apply();
  rx_->Gain().RouterCommands().Apply();
  auto header = udpCommands::ParseStream(buffer);
  if (!header) {
    logs::Errorf("Receiver:process:read header: %v", header.error());
    return;
  }
  // The extractor writes straight into the audio batch; the spectrum batch copies what it
  // added, so each sample is copied once on its way to the two tasks.
  IqBlock& audio = audioBatch_.samples;
  const size_t before = audio.size();
  extractor_->Append(audio, *header, buffer);
  if (audio.size() == before) return;
  const size_t added = audio.size() - before;
  // Must come before the audio batch is taken, because the span points into its samples. With 300
  // samples before and 100 added, only the last 100 are copied.
  dsp::buffers::Append(spectrumBatch_.samples, std::span(audio).subspan(before));
  if (auto due = audioBatch_.take(added, audioBatch_.full())) {
    // The sub-receiver gets a copy and goes first, because the main receiver's send below moves
    // the batch away. Neither send waits: a full queue costs that receiver this batch, not the
    // router its pace.
    if (subRx_->isRunning() && !subRx_->AudioInput().TrySend(*due)) {
      logs::Warnf("Receiver:distribute:sub rx audio is full");
    }
    if (!rx_->AudioInput().TrySend(std::move(*due))) {
      logs::Warnf("Receiver:distribute:rx audio is full");
    }
  }
  // The spectrum goes out at the upper limit in any case, at the target while IQ is streamed, or
  // as soon as a line is due, even if the batch is still short. Otherwise it keeps gathering.
  const bool spectrumDue = spectrumBatch_.samples.size() >= spectrumBatch_.most ||
                           (spectrumBatch_.full() && rx_->IqStreaming()) || rx_->SpectrumLineDue();
  if (auto due = spectrumBatch_.take(added, spectrumDue);
      due && !rx_->SpectrumInput().TrySend(std::move(*due))) {
    logs::Warnf("Receiver:distribute:rx spectrum is full");
  }
}

// Hands over the gathered samples and leaves an empty, reserved buffer in their place; when not
// due, the samples stay and the next block is added to them.
std::optional<IqBlock> DDC::batch::take(size_t added, bool due) {
  if (!due) return std::nullopt;
  // Room for the largest next batch and the block that completes it, so it never grows by
  // copying.
  IqBlock next;
  next.reserve(most + added);
  return std::exchange(samples, std::move(next));
}

// Each channel has its own filter bank and gains. The extractor shares the bank and the main gain
// with the main receiver, so the setters of both reach it; the sub-receiver shares the bank but
// has its own gain. Only channel 0 gets the switcher, and with a count of 0 the returned receiver
// is null.
std::pair<std::vector<std::shared_ptr<ReceiverStreams>>, std::shared_ptr<Rx>> UdpDDCs(
    std::shared_ptr<ChannelListener> listener, udpCommands::StreamHeader header, int count,
    double rateHz, std::shared_ptr<Switcher> switcher) {
  std::vector<std::shared_ptr<ReceiverStreams>> channels;
  std::shared_ptr<Rx> first;
  for (int i = 0; i < count; ++i) {
    auto filters = std::make_shared<dsp::filters::DefaultFilters>(rateHz);
    auto [mainAgc, subAgc] = NewChainGains();
    std::shared_ptr<ChainGain> mainGain = std::move(mainAgc);
    auto extractor = extractors::NewUdp(filters, mainGain);
    auto rx = NewRx(filters, mainGain, i == 0 ? switcher : nullptr, extractor, rateHz);
    auto subRx = NewSubRx(filters, std::move(subAgc), rateHz);
    // Copied before rx is moved into the channel below.
    if (i == 0) first = rx;
    channels.push_back(NewDDC(listener, header, static_cast<uint8_t>(i), extractor, std::move(rx),
                              std::move(subRx)));
  }
  return {std::move(channels), std::move(first)};
}

}  // namespace vesk::device::streams::receive
