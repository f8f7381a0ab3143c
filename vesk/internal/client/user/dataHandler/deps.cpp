/*
 * Gives command handlers their reach to receiver channels, modems and the transmitter, and carries
 * out the operations that span all receivers. Starting and stopping skip disabled receivers, while
 * level reports, preamp coefficients and each() reach disabled ones too. The audio adapters hide
 * whether a format belongs to a receiver channel or to the transmitter, so callers can walk one
 * list. Settings live in the objects reached through Storage; the adapters hold only references to
 * them.
 */
#include "vesk/internal/client/user/dataHandler/deps.hpp"

#include <algorithm>
#include <chrono>

#include "common/format.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::client::user::dataHandler {
namespace {

// One channel's audio format, set through its receiver channel's control.
class channelFormatter final : public audioFormatter {
 public:
  channelFormatter(device::streams::ChannelControl& control, int ch) : control_(control), ch_(ch) {}
  dsp::audioformat::Format AudioFormat() override { return control_.AudioFormat(ch_); }
  void SetAudioFormat(const dsp::audioformat::Format& format) override {
    control_.SetAudioFormat(ch_, format);
  }

 private:
  device::streams::ChannelControl& control_;
  const int ch_;
};

class txFormatter final : public audioFormatter {
 public:
  explicit txFormatter(device::streams::Transmitter& tx) : tx_(tx) {}
  dsp::audioformat::Format AudioFormat() override { return tx_.AudioFormat(); }
  void SetAudioFormat(const dsp::audioformat::Format& format) override {
    tx_.SetAudioFormat(format);
  }

 private:
  device::streams::Transmitter& tx_;
};

}  // namespace

device::streams::ChannelControl& Deps::receiverControl(int r) const {
  return streams->Receiver(r)->Control();
}

std::vector<std::unique_ptr<audioFormatter>> Deps::audioTargets(int r) const {
  auto& control = receiverControl(r);
  std::vector<std::unique_ptr<audioFormatter>> targets;
  targets.push_back(std::make_unique<channelFormatter>(control, 0));
  targets.push_back(std::make_unique<channelFormatter>(control, 1));
  if (r == 0) targets.push_back(std::make_unique<txFormatter>(tx()));
  return targets;
}

std::vector<dsp::modem::ModemControl*> Deps::rxModems() const {
  std::vector<dsp::modem::ModemControl*> modems;
  // Takes channel 0 alone, so the modem of a receiver's channel 1 is not in the list.
  for (int i = 0; i < streams->Receivers(); ++i) modems.push_back(&receiverControl(i).Modem(0));
  return modems;
}

common::Status Deps::each(
    const std::function<common::Status(device::streams::ReceiverStreams&)>& fn) const {
  std::string joined;
  std::optional<common::Error> first;
  for (int i = 0; i < streams->Receivers(); ++i) {
    auto st = fn(*streams->Receiver(i));
    if (st) continue;
    auto err = common::Errorf("receiver %d: %w", i, st.error());
    // The separator goes in only between messages: failures on receivers 0 and 2 give two lines
    // with no trailing newline.
    if (!joined.empty()) joined += '\n';
    joined += err.Message();
    if (!first) first = err;
  }
  if (!first) return common::Ok();
  // The first failure stays reachable for Is and As; the text lists them all.
  return common::Fail(common::WrapWith(joined, *first));
}

// front() needs a non-empty list, which the driver's contract promises.
double Deps::minSampleRate() const { return driver->SampleRates().front(); }

void unkeyTransmitter(Storage& streams, common::Clock& clock) {
  device::streams::SwitchControl* sw = streams.RxTx();
  if (!sw || !sw->Transmitting()) return;
  sw->RX();
  // The delay counts in milliseconds, so a delay of 50 gives a limit of 1050 ms.
  const common::Duration limit =
      std::chrono::milliseconds(sw->TxToRxDelay()) + std::chrono::seconds(1);
  // The background context leaves the limit as the wait's only bound, so a caller's cancelled
  // context cannot cut it short.
  auto [wait, cancel] = common::WithTimeout(common::Context::Background(), limit, clock);
  if (!sw->DoneRx()->Recv(wait)) {
    logs::Warnf("dataHandler:unkeyTransmitter:the switch to receive did not finish in %v", limit);
  }
  cancel();
}

void startReceivers(const common::Context& ctx, Storage& streams) {
  for (int i = 0; i < streams.Receivers(); ++i) {
    if (streams.Enabled(i)) streams.Receiver(i)->Start(ctx);
  }
}

void stopReceivers(Storage& streams) {
  for (int i = 0; i < streams.Receivers(); ++i) {
    if (streams.Enabled(i)) streams.Receiver(i)->Stop();
  }
}

void reportLevels(Storage& streams) {
  for (int i = 0; i < streams.Receivers(); ++i) {
    auto& control = streams.Receiver(i)->Control();
    control.ReportLevel(0);
    control.ReportLevel(1);
  }
}

void setPreampCoeff(Storage& streams, double coeffDb) {
  for (int i = 0; i < streams.Receivers(); ++i)
    streams.Receiver(i)->Control().SetPreampCoeff(coeffDb);
  if (auto bs = streams.Bandscope()) bs->SetPreampCoeff(coeffDb);
}

bool trimReceiversWith(const device::drivers::Capabilities& caps, Storage& streams, double rate) {
  bool trimmed = false;
  for (;;) {
    int n = streams.Channels();
    if (n <= 1 || caps.RateLimits.empty()) break;
    // With more receivers than table entries the last entry applies. For limits {400, 200} and a
    // rate of 300, two receivers exceed 200, so receiver 1 goes off; one receiver is then left and
    // the loop ends. The empty check above keeps the index from wrapping below zero.
    double limit = caps.RateLimits[std::min(caps.RateLimits.size(), size_t(n)) - 1];
    if (!(rate > limit)) break;
    // Progress depends on Channels() falling after this call; receiver 0 is never switched off,
    // because the loop ends at n <= 1.
    streams.SetEnabled(n - 1, false);
    logs::Warnf("dataHandler:trimReceivers:receiver %d off: %v is above %v for %d receivers", n - 1,
                rate, limit, n);
    trimmed = true;
  }
  return trimmed;
}

}  // namespace vesk::client::user::dataHandler
