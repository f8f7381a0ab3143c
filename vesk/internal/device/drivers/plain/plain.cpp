/*
 * Implements the driver shared by radios that differ only in a Model: its command ids, rates,
 * capabilities and names. Setters record their value in params_ under mu_ and, if it has changed
 * and the radio should know now, queue a frame on the command sender, whose loop runs in a thread
 * of the driver's own. Settings made while stopped are held back, and Start sends them ahead of
 * the stream-on commands. Stop notes what the radio was last given, so the next Start can leave
 * out what has not changed. Start and Stop take mu_ themselves and must be called with it free.
 */
#include "vesk/internal/device/drivers/plain/plain.hpp"

#include <algorithm>
#include <chrono>

#include "common/format.hpp"
#include "vesk/internal/device/commands/fields/control.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/sensors/listener.hpp"
#include "vesk/internal/device/streams/acknowledger.hpp"
#include "vesk/internal/device/streams/bandscope/bandscope.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/device/streams/transmit/tx.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::drivers::plain {

namespace {

using commands::fields::ExtCtrlData;
using commands::fields::Int32Field;
using commands::fields::NewFreqFw93;
using commands::fields::Uint32Field;

constexpr size_t kHeaderSize = 18;
// How long a close waits for the radio to take the frames still queued: at most 200 ms each.
constexpr auto kCloseFlush = std::chrono::seconds(3);

// The first 13 bytes carry the receive value and the remaining ones the transmit value, in the
// order SetExtCtrl stores them.
ExtCtrlData extCtrlData(const std::array<uint8_t, 2>& ctrls) {
  ExtCtrlData d;
  std::fill(d.Data.begin(), d.Data.begin() + 13, ctrls[0]);
  std::fill(d.Data.begin() + 13, d.Data.end(), ctrls[1]);
  return d;
}

}  // namespace

// The answer's bytes after its 18-byte header: 20 bytes give a span of 2, while 18 or fewer give
// an empty one. The span points into answer, which must outlive it.
std::span<const uint8_t> payloadOf(const Datagram& answer) {
  if (answer.size() <= kHeaderSize) return {};
  return std::span<const uint8_t>(answer).subspan(kHeaderSize);
}

// Either failure, of the open or of the connect, comes back wrapped behind the model's prefix.
common::Result<PlainLink> openLink(const Model& model, const DeviceInfo& device) {
  auto link = OpenUDP(device);
  if (!link) return common::Fail(common::Errorf("%s: %w", model.prefix, link.error()));
  if (auto ok = link->sender->Connect(); !ok) {
    return common::Fail(common::Errorf("%s: %w", model.prefix, ok.error()));
  }
  return link;
}

// The callback given to the base uses client_, which is initialized after the base, so it must not
// run until the constructor's initializers are done.
PlainDriver::PlainDriver(const Model& model, std::shared_ptr<CommandSender> client,
                         const common::Context& loopParent)
    : DriverState(model.settings, [this](Datagram d) { client_->SendCommand(std::move(d)); }),
      model_(model),
      client_(std::move(client)) {
  // Index 2 is 0 dB in SetPreamp's table.
  params_.preampIndex = 2;
  // Nothing sent yet, so the first correction asked for always reaches the radio.
  params_.preampValue = -1;
  params_.antennaRxId = 1;
  params_.antennaTxId = 1;
  auto [ctx, cancel] = common::WithCancel(loopParent);
  stopLoop_ = cancel;
  // The thread holds its own reference to the client, so the sender outlives the loop. The loop
  // ends when loopParent or stopLoop_ cancels its context.
  loop_ = std::jthread([client = client_, ctx] { client->Process(ctx); });
}

// Both threads watch a context and not a stop token, so they must be cancelled here or their joins
// could wait for ever. stopTelemetry_ is empty unless buildStreams has run.
PlainDriver::~PlainDriver() {
  if (stopTelemetry_) stopTelemetry_();
  stopLoop_();
}

// Wires one listener to every stream at the model's first rate. The switcher ties the parts
// together: it calls back into this driver, reads the telemetry, and is shared by the receivers
// and the transmitter, so it is made first and moved into the manager last. The transmitter also
// borrows receiver 0's modem. This driver must outlive the switcher's use of it.
std::shared_ptr<streams::Storage> PlainDriver::buildStreams(
    const common::Context& ctx, device::outbox::Outbox& outbox,
    const std::shared_ptr<communication::DataListener>& listener) {
  const double rate = model_.rates.front();
  const udpCommands::StreamHeader rxHeader(model_.product, 0xFFFE, 0, 0, 0, 0);
  const udpCommands::StreamHeader bsHeader(model_.product, 0xFFFC, 0, 0, 0, 0);
  std::shared_ptr<sensors::SensorsReader> telemetry = sensors::Listener::NewListener(
      *listener, model_.sensors(), udpCommands::kSensorsCmdId, &outbox);
  auto switcher = streams::NewRxToTxSwitcher(this, telemetry);
  auto [tctx, cancel] = common::WithCancel(ctx);
  stopTelemetry_ = cancel;
  telemetry_ = std::jthread([switcher, tctx] { switcher->Run(tctx); });

  auto ack = streams::ListenReceivers(ctx, listener, rate, rxHeader);
  auto [receivers, rx0] =
      streams::receive::UdpDDCs(streams::receive::ChannelListenerOf(listener), rxHeader,
                                model_.caps->Receivers, rate, switcher);
  auto tx = streams::transmit::NewTx(listener, rx0->TransmitModem(), switcher, model_.product,
                                     model_.txStreamCmd, rate);
  const auto& scope = model_.caps->Bandscope;
  auto bandscope = streams::bandscope::NewBandscope(
      streams::bandscope::BandscopeListenerOf(listener), bsHeader,
      streams::bandscope::BandscopeAbilities{scope.Bandwidth, scope.SwapIQ, scope.CICCompensation});
  return streams::NewDefaultStreamsManager(std::move(receivers), std::move(tx), std::move(switcher),
                                           std::move(ack), std::move(bandscope));
}

std::optional<Datagram> PlainDriver::ask(uint16_t cmd) {
  return client_->SendCommandWithAnswer(frame(cmd, 0, udpCommands::EmptyField{}));
}

// Flushes while the send loop still runs, then ends and joins the loop, and only then closes the
// client, so Process is not left running on a closed one. The wait hangs off a background context,
// so a run that is already cancelled still gets its flush; on a timeout the close goes on with a
// warning.
void PlainDriver::closeLink() {
  auto [wait, cancel] = common::WithTimeout(common::Context::Background(), kCloseFlush);
  if (!client_->Flush(wait)) logs::Warnf("%s:Close:frames left unsent", model_.name);
  cancel();
  stopLoop_();
  if (loop_.joinable()) loop_.join();
  client_->Close();
}

// More than a getter: SetPreamp only stores an index, and this call sends the resulting code when
// it differs from the last one sent, started or not. Asking twice without a change sends one frame
// at most.
double PlainDriver::CurrentPreampCoeff() {
  Lock held(mu_);
  auto [correction, code] = preamp(held);
  if (code != params_.preampValue) {
    send(model_.preampCmd, Int32Field(code));
    params_.preampValue = code;
  }
  return correction;
}

double PlainDriver::CurrentSampleRate() { return storedSampleRate(model_.rates); }

void PlainDriver::SetBandscope(bool enabled, double frequency, uint8_t decimate) {
  settings_.SetBandscope(enabled, frequency, decimate);
}

void PlainDriver::SetExtCtrl(uint8_t rx, uint8_t tx) {
  std::lock_guard lock(mu_);
  const std::array<uint8_t, 2> ctrls{rx, tx};
  // An unchanged pair is dropped. A changed one is sent at once while started; otherwise Start
  // sends it if it differs from what the radio had at the last stop.
  if (ctrls == params_.extCtrls) return;
  params_.extCtrls = ctrls;
  if (params_.started) send(model_.extCtrlCmd, extCtrlData(ctrls));
}

// The reference is switched between a stop and a start. The lock is released around both, because
// each takes mu_ itself.
void PlainDriver::SetExtRef(bool enabled) {
  {
    std::lock_guard lock(mu_);
    if (enabled == params_.extRef) return;
    params_.extRef = enabled;
  }
  Stop();
  {
    std::lock_guard lock(mu_);
    send(model_.extRefCmd, Uint32Field(enabled ? 1 : 0));
  }
  Start();
}

void PlainDriver::SetFrequency(int i, double frequency) {
  if (i < 0 || i >= model_.caps->Receivers) {
    logs::Errorf("%s:SetFrequency:no receiver %d", model_.name, i);
    return;
  }
  std::lock_guard lock(mu_);
  double& stored = params_.rxFrequency[static_cast<size_t>(i)];
  if (stored == frequency) return;
  stored = frequency;
  // Receivers beyond the active count are only stored: with one active, a frequency for receiver 1
  // goes out at a later Start that has at least two.
  if (params_.started && i < params_.receivers) {
    client_->SendCommand(
        frame(model_.frequencyCmd, static_cast<uint32_t>(i), NewFreqFw93(frequency)));
  }
}

void PlainDriver::SetLowNoiseAmplifier(bool enabled) {
  std::lock_guard lock(mu_);
  params_.lnaEnabled = enabled;
}

void PlainDriver::SetLowPassFilterState(int state) { settings_.SetLowPassFilterState(state); }

void PlainDriver::SetPAKey(uint8_t value) {
  std::lock_guard lock(mu_);
  // Any nonzero value counts as pressed, so 1 followed by 5 sends a single frame. It is sent
  // whether or not the driver is started.
  const bool key = value != 0;
  if (key == params_.paKey) return;
  params_.paKey = key;
  client_->SendCommand(
      CommandAtFrame(model_.product, model_.paKeyCmd, 0, Uint32Field(key ? 1 : 0), false));
}

void PlainDriver::SetPreamp(double valueDb) {
  // Pairs of dB and index: 10, 0, -10 and -20 dB are 3, 2, 1 and 0. Any other value is logged and
  // the index held so far stays.
  constexpr std::pair<double, int32_t> kSteps[] = {{10, 3}, {-10, 1}, {-20, 0}, {0, 2}};
  for (auto [db, index] : kSteps) {
    if (utils::FuzzyCompare(valueDb, db)) {
      std::lock_guard lock(mu_);
      params_.preampIndex = index;
      return;
    }
  }
  logs::Errorf("invalid preamp: %f", valueDb);
}

common::Status PlainDriver::SetReceivers(int n) {
  // The restart callbacks lock mu_ themselves, so they must be called without it held.
  return settings_.SetReceivers(
      n, ReceiverModel{model_.prefix, model_.caps, [this] { return CurrentSampleRate(); },
                       [this] { Stop(); }, [this] { Start(); }});
}

void PlainDriver::SetSampleRate(double rate) { storeSampleRate(model_.rates, rate, model_.name); }

void PlainDriver::Start() {
  Lock held(mu_);
  if (params_.started) {
    logs::Debugf("driver already started");
    return;
  }
  params_.started = true;
  // Filter state and external controls go out only if they changed since the last stop.
  if (params_.lpfState != lpfAtRadio_) {
    client_->SendCommand(LowPassFrame(model_.settings, params_.lpfState));
  }
  if (params_.extCtrls != extCtrlsAtRadio_) send(model_.extCtrlCmd, extCtrlData(params_.extCtrls));
  client_->SendCommand(startFrame(held));
  // Sent for each active receiver, changed or not, as SetFrequency only stores while stopped.
  for (int i = 0; i < params_.receivers; ++i) {
    client_->SendCommand(frame(model_.frequencyCmd, static_cast<uint32_t>(i),
                               NewFreqFw93(params_.rxFrequency[static_cast<size_t>(i)])));
  }
  settings_.setBandscope(held);
  // The stream-on commands come last, when the settings are already queued ahead of them.
  send(model_.streamOnCmds[0], Uint32Field(1));
  send(model_.streamOnCmds[1], Uint32Field(170));
}

void PlainDriver::Stop() {
  Lock held(mu_);
  if (!params_.started) {
    logs::Debugf("driver already stopped");
    return;
  }
  // Runs while started is still true and the lock is held.
  beforeStop(held);
  params_.started = false;
  send(2, Uint32Field(0));
  // Remembered for the comparison in the next Start.
  lpfAtRadio_ = params_.lpfState;
  extCtrlsAtRadio_ = params_.extCtrls;
}

}  // namespace vesk::device::drivers::plain
