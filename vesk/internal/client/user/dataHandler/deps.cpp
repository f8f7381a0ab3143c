#include "vesk/internal/client/user/dataHandler/deps.hpp"

#include <algorithm>
#include <chrono>

#include "common/format.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::client::user::dataHandler {
namespace {

template <typename Stream>
class formatterOf final : public audioFormatter {
 public:
  explicit formatterOf(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  dsp::audioformat::Format AudioFormat() override { return stream_->AudioFormat(); }
  void SetAudioFormat(const dsp::audioformat::Format& format) override {
    stream_->SetAudioFormat(format);
  }

 private:
  std::shared_ptr<Stream> stream_;
};

template <typename Stream>
std::shared_ptr<audioFormatter> formatter(std::shared_ptr<Stream> stream) {
  return std::make_shared<formatterOf<Stream>>(std::move(stream));
}

}  // namespace

dsp::filters::Filters& Deps::receiverFilters(int r) const {
  return streams->Receiver(r)->Rx()->Filters();
}

std::array<dsp::modem::Modem*, 2> Deps::receiverModems(int r) const {
  auto rs = streams->Receiver(r);
  return {&rs->Rx()->Modem(), &rs->SubRX()->Modem()};
}

std::array<dsp::GainControl*, 2> Deps::receiverAGCs(int r) const {
  auto rs = streams->Receiver(r);
  return {&rs->Rx()->AGC(), &rs->SubRX()->AGC()};
}

dsp::modem::Modem& Deps::channelModem(int r, int ch) const {
  return *receiverModems(r)[ch == 0 ? 0 : 1];
}

dsp::GainControl& Deps::channelAGC(int r, int ch) const {
  return *receiverAGCs(r)[ch == 0 ? 0 : 1];
}

std::vector<std::shared_ptr<audioFormatter>> Deps::audioTargets(int r) const {
  auto rs = streams->Receiver(r);
  std::vector<std::shared_ptr<audioFormatter>> targets{formatter(rs->Rx()), formatter(rs->SubRX())};
  if (r == 0) targets.push_back(formatter(streams->Tx()));
  return targets;
}

std::vector<dsp::modem::Modem*> Deps::rxModems() const {
  std::vector<dsp::modem::Modem*> modems;
  for (int i = 0; i < streams->Receivers(); ++i) {
    modems.push_back(&streams->Receiver(i)->Rx()->Modem());
  }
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
    if (!joined.empty()) joined += '\n';
    joined += err.Message();
    if (!first) first = err;
  }
  if (!first) return common::Ok();
  // The first failure stays reachable for Is and As; the text lists them all.
  return common::Fail(common::WrapWith(joined, *first));
}

double Deps::minSampleRate() const { return driver->SampleRates().front(); }

void unkeyTransmitter(Storage& streams, common::Clock& clock) {
  auto sw = streams.Switcher();
  if (!sw || !sw->Transmitting()) return;
  sw->RX();
  const common::Duration limit =
      std::chrono::milliseconds(sw->TxToRxDelay()) + std::chrono::seconds(1);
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

void setPreampCoeff(Storage& streams, double coeffDb) {
  for (int i = 0; i < streams.Receivers(); ++i) streams.Receiver(i)->Rx()->SetPreampCoeff(coeffDb);
  if (auto bs = streams.Bandscope()) bs->SetPreampCoeff(coeffDb);
}

bool trimReceiversWith(const device::drivers::Capabilities& caps, Storage& streams, double rate) {
  bool trimmed = false;
  for (;;) {
    int n = streams.Channels();
    if (n <= 1 || caps.RateLimits.empty()) break;
    double limit = caps.RateLimits[std::min(caps.RateLimits.size(), size_t(n)) - 1];
    if (!(rate > limit)) break;
    streams.SetEnabled(n - 1, false);
    logs::Warnf("dataHandler:trimReceivers:receiver %d off: %v is above %v for %d receivers", n - 1,
                rate, limit, n);
    trimmed = true;
  }
  return trimmed;
}

}  // namespace vesk::client::user::dataHandler
