#include "vesk/internal/device/streams/acknowledger.hpp"

#include <algorithm>

#include "common/inbox.hpp"
#include "vesk/internal/device/commands/functions.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/cmd.hpp"
#include "vesk/pkg/udpCommands/field.hpp"

namespace vesk::device::streams {

namespace {

using udpCommands::StreamHeader;

// The radio's rate code: the 39062.5 Hz family first, then the 48 kHz one.
std::optional<uint8_t> rateCode(double hz) {
  for (const auto& [rate, id] : commands::kSampleRateToId39) {
    if (rate == hz) return id;
  }
  for (const auto& [rate, id] : commands::kSampleRateToId48) {
    if (rate == hz) return id;
  }
  return std::nullopt;
}

uint8_t codeOrZero(double hz) {
  if (auto code = rateCode(hz)) return *code;
  logs::Errorf("RxAcknowledger:SetSampleRate:rate %v is in no rate table, using code 0", hz);
  return 0;
}

class dataAckListener final : public ackListener {
 public:
  explicit dataAckListener(std::shared_ptr<communication::DataListener> l) : l_(std::move(l)) {}
  void Acknowledge(CommandPtr key, AnswerCondition condition) override {
    l_->Acknowledge(std::move(key), std::move(condition));
  }
  void Process(const common::Context& ctx) override { l_->Process(ctx); }

 private:
  std::shared_ptr<communication::DataListener> l_;
};

}  // namespace

// The settings of the counters' inbox.
enum : common::Inbox::Setting {
  kRate = 1,
  kChannels,
};

// The counters belong to the task that decides (the listener's); the setters post their values
// into the inbox it applies before each datagram. The inbox is served from the start and for
// good: a setter's value waits for the next datagram, which is the first to need it, and never
// runs on the setter's task while the listener decides.
struct RxAcknowledger::counts {
  counts() { commands.Serve(); }
  std::pair<CommandPtr, bool> decide(std::span<const uint8_t> datagram);

  common::Inbox commands;
  StreamHeader header;
  uint64_t counter = 0;   // extended packet number of the last packet
  uint64_t answered = 0;  // group number of the last packet, in groups of `group` packets
  uint64_t group = 1;     // the group size `answered` counts in
  uint8_t generation = 0;
  double sampleRate = 0;
  uint8_t code = 0;  // rate code of sampleRate
  int channels = 1;
};

std::pair<CommandPtr, bool> RxAcknowledger::counts::decide(std::span<const uint8_t> datagram) {
  commands.Apply();
  if (datagram.size() < StreamHeader::kSize) return {nullptr, false};
  auto answer = udpCommands::NewCmd(header, udpCommands::RxField{});
  answer.Head.SetBytes(datagram.first(StreamHeader::kSize));

  const uint8_t g = answer.Head.ChannelsCount >> 4;
  if (g != generation) {
    generation = g;
    counter = 0;
    answered = 0;
  }
  const uint64_t previous = counter;
  // A wrap from 65535 to 0 carries into the upper bits; losing 65535 itself restarts from 0.
  counter = ((counter + 1) & ~uint64_t{0xFFFF}) | answer.Head.CountPackage;

  const uint64_t d = (uint64_t{1} << code) * static_cast<uint64_t>(channels);
  // A new rate or channel count changes the group size: the last packet's group is counted
  // again in the new size, so the step to this packet is 0 or 1 as before. Counted in the old
  // size, a larger group would look like a step back of thousands of groups and a smaller one
  // like a jump.
  if (d != group) {
    answered = previous / d;
    group = d;
  }
  const uint64_t q = counter / d;
  const uint64_t delta = q - answered;
  answered = q;
  if (delta > 1) logs::Errorf("RxAcknowledger:decide:audio buffers delta: %d", delta);
  // Divided on 64 bits: the same as 16-bit division for every group below 65536 packets, and 0
  // (not a division by zero) above.
  answer.Head.CountPackage = static_cast<uint16_t>(answer.Head.CountPackage / d);
  return {std::make_shared<decltype(answer)>(std::move(answer)), delta != 0};
}

RxAcknowledger::RxAcknowledger(StreamHeader header, double sampleRateHz)
    : counts_(std::make_shared<counts>()) {
  counts_->header = header;
  counts_->sampleRate = sampleRateHz;
  counts_->code = codeOrZero(sampleRateHz);
}

RxAcknowledger::~RxAcknowledger() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

AnswerCondition RxAcknowledger::Condition() const {
  return [c = counts_](std::span<const uint8_t> datagram) { return c->decide(datagram); };
}

std::pair<CommandPtr, bool> RxAcknowledger::decide(std::span<const uint8_t> datagram) {
  return counts_->decide(datagram);
}

void RxAcknowledger::SetSampleRate(double hz) {
  const uint8_t code = codeOrZero(hz);
  counts_->commands.Post(kRate, [c = counts_.get(), hz, code] {
    c->sampleRate = hz;
    c->code = code;
  });
}

void RxAcknowledger::SetChannels(int n) {
  counts_->commands.Post(kChannels, [c = counts_.get(), n = std::max(n, 1)] { c->channels = n; });
}

std::shared_ptr<RxAcknowledger> NewRxAcknowledger(StreamHeader header, double sampleRateHz) {
  return std::make_shared<RxAcknowledger>(header, sampleRateHz);
}

std::shared_ptr<ackListener> AckListenerOf(std::shared_ptr<communication::DataListener> listener) {
  return std::make_shared<dataAckListener>(std::move(listener));
}

std::shared_ptr<RxAcknowledger> ListenReceivers(const common::Context& ctx,
                                                std::shared_ptr<ackListener> listener,
                                                double sampleRateHz, StreamHeader header) {
  auto ack = NewRxAcknowledger(header, sampleRateHz);
  auto key = udpCommands::NewCmd(header, udpCommands::EmptyField{});
  listener->Acknowledge(std::make_shared<decltype(key)>(std::move(key)), ack->Condition());
  auto [child, cancel] = common::WithCancel(ctx);
  ack->listener_ = std::move(listener);
  ack->cancel_ = std::move(cancel);
  ack->task_ = std::jthread([l = ack->listener_, child] { l->Process(child); });
  return ack;
}

std::shared_ptr<RxAcknowledger> ListenReceivers(
    const common::Context& ctx, std::shared_ptr<communication::DataListener> listener,
    double sampleRateHz, StreamHeader header) {
  return ListenReceivers(ctx, AckListenerOf(std::move(listener)), sampleRateHz, header);
}

std::pair<CommandPtr, bool> neverAck(std::span<const uint8_t>) { return {nullptr, false}; }

}  // namespace vesk::device::streams
