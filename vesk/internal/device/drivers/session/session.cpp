/*
 * Runs a radio over a session-based command link: it opens the session, starts and stops
 * streaming, and passes settings on. After construction, connect starts the sender's task and
 * reads the radio, and only then can listeners and the stream graph be attached, since both use
 * the contexts connect creates. Setters store their value in the shared parameters under one lock,
 * and several send it at once only while streaming. Start and stop are each split into a public
 * method that takes the lock and a private one that expects it held, so larger steps can combine
 * them. Close ends the radio side first, then the tasks.
 */
#include "vesk/internal/device/drivers/session/session.hpp"

#include <algorithm>

#include "vesk/internal/device/commands/fields/control.hpp"
#include "vesk/internal/device/commands/fields/start_params.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"
#include "vesk/internal/device/sensors/listener.hpp"
#include "vesk/internal/device/streams/acknowledger.hpp"
#include "vesk/internal/device/streams/bandscope/bandscope.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::drivers::session {

namespace {

using common::Errorf;
using common::Fail;

constexpr size_t kHeader = udpCommands::DevicesHeader::kSize;
constexpr double kRates[] = {48000, 96000, 192000, 384000, 768000};
constexpr uint16_t kRxStream = 64;
constexpr uint16_t kBandscopeStream = 67;
// The streams are built for the first rate of the list, the rate of a fresh driver.
constexpr double kStreamRateHz = kRates[0];

}  // namespace

// The base is built before transport_, so the frame callback handed to it must not run until this
// constructor has finished.
SessionDriver::SessionDriver(Model model, SessionTransport transport)
    : DriverState(model.settings, [this](Datagram frame) { sendFrame(std::move(frame)); }),
      model_(model),
      transport_(std::move(transport)) {}

// Sends no stop record: the model part is already destroyed here, so its beforeStop could no
// longer be reached. Close has to run earlier for that.
SessionDriver::~SessionDriver() { endTasks(); }

// ---- Link ----------------------------------------------------------------------------------

common::Status SessionDriver::connect(const common::Context& ctx) {
  // Two lifetimes: the sender and transmit tasks hang off the background context and outlive ctx,
  // while listeners end with ctx. One stored function cancels both.
  auto [tasksCtx, cancelTasks] = common::WithCancel(common::Context::Background());
  auto [listenCtx, cancelListen] = common::WithCancel(ctx);
  tasksCtx_ = tasksCtx;
  listenCtx_ = listenCtx;
  cancelTasks_ = [cancelTasks, cancelListen] {
    cancelTasks();
    cancelListen();
  };
  tasks_.emplace_back([s = transport_.sender, c = tasksCtx] { s->Process(c); });
  if (transport_.tx) tasks_.emplace_back([l = transport_.tx, c = tasksCtx] { l->Process(c); });
  if (auto opened = open(ctx); !opened) {
    endTasks();
    return opened;
  }
  // The callback holds copies instead of this, so it does not depend on the driver's lifetime. If
  // the sender ends without an error, nothing is reported.
  onLost_ = transport_.sender->Lost().OnDone(
      [fault = fault_, sender = transport_.sender, name = model_.name] {
        if (auto err = sender->LostErr()) fault->Report(Errorf("%s: %w", name, *err));
      });
  return common::Ok();
}

void SessionDriver::runListener(std::function<void(const common::Context&)> task) {
  tasks_.emplace_back([task = std::move(task), c = listenCtx_] { task(c); });
}

Streams SessionDriver::buildStreams(device::outbox::Outbox& outbox, StreamModel m) {
  const auto& link = transport_;
  std::shared_ptr<sensors::SensorsReader> telemetry =
      sensors::Listener::NewListener(*link.events, std::move(m.record), m.sensorsCmd, &outbox);
  auto switcher = streams::NewRxToTxSwitcher(this, telemetry);
  runListener([switcher](const common::Context& c) { switcher->Run(c); });

  const udpCommands::StreamHeader rxHeader(model_.product, kRxStream, 0, 0, 0, 0);
  auto ack = streams::ListenReceivers(tasksCtx_, link.rx, kStreamRateHz, rxHeader);
  const auto& caps = *model_.caps;
  // The receivers come before the transmitter because it shares the modem of the first one.
  auto [receivers, rx0] =
      streams::receive::UdpDDCs(streams::receive::ChannelListenerOf(link.rx), rxHeader,
                                caps.Receivers, kStreamRateHz, switcher);
  auto tx = streams::transmit::NewTx(link.tx ? link.tx : link.rx, rx0->TransmitModem(), switcher,
                                     model_.product, m.txStream, kStreamRateHz, m.txOptions);
  auto bandscope = streams::bandscope::NewBandscope(
      streams::bandscope::BandscopeListenerOf(link.rx),
      udpCommands::StreamHeader(model_.product, kBandscopeStream, 0, 0, 0, 0),
      streams::bandscope::BandscopeAbilities{caps.Bandscope.Bandwidth, caps.Bandscope.SwapIQ,
                                             caps.Bandscope.CICCompensation});
  Streams out;
  out.storage =
      streams::NewDefaultStreamsManager(std::move(receivers), std::move(tx), std::move(switcher),
                                        std::move(ack), std::move(bandscope));
  out.sensors = std::move(telemetry);
  return out;
}

// The loss callback goes first, so that nothing done to the sender during shutdown is reported as
// a lost radio. A repeated call is harmless to the threads, as joined ones are skipped, and
// cancelTasks_ is empty if connect never ran.
void SessionDriver::endTasks() {
  onLost_.Release();
  transport_.close();
  if (cancelTasks_) cancelTasks_();
  for (std::jthread& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void SessionDriver::sendFrame(Datagram frame) { transport_.sender->SendCommand(std::move(frame)); }

std::optional<std::vector<uint8_t>> SessionDriver::exchangeFrame(Datagram frame) {
  auto answer = transport_.sender->SendCommandWithAnswer(std::move(frame));
  // This check must precede the slice below, which relies on the answer holding at least a full
  // header.
  if (!answer || !isAnswerOk(*answer)) return std::nullopt;
  return std::vector<uint8_t>(answer->begin() + kHeader, answer->end());
}

common::Status SessionDriver::open(const common::Context& ctx) {
  Lock held(mu_);
  // Kept because every later start opens the session again with this context.
  ctx_ = ctx;
  if (auto opened = transport_.sender->OpenSession(ctx); !opened) {
    return Fail(Errorf("session: %w", opened.error()));
  }
  if (auto read = readRadio(held); !read) {
    transport_.sender->CloseSession();
    return read;
  }
  return common::Ok();
}

common::Status SessionDriver::checkFirmware(uint16_t firmware, uint16_t minimum) {
  // The minimum itself passes: with a minimum of 10, firmware 10 is accepted and 9 is refused.
  if (firmware >= minimum) return common::Ok();
  return Fail(common::Sprintf("firmware %d is older than %d, update the device firmware", firmware,
                              minimum));
}

// ---- Streaming -----------------------------------------------------------------------------

void SessionDriver::Start() {
  Lock held(mu_);
  start(held);
}

void SessionDriver::start(const Lock& held) {
  if (params_.started) {
    logs::Debugf("%s:Start:already started", model_.name);
    return;
  }
  if (auto opened = transport_.sender->OpenSession(ctx_); !opened) {
    logs::Errorf("%s:Start:%v", model_.name, opened.error());
    return;
  }
  beforeStartCommand(held);
  fields::StartParamsTavr2 p;
  p.RxPort = transport_.rxPort;
  p.TxPort = transport_.txPort;
  p.AuPort = model_.audioOnRxPort ? transport_.rxPort : 0;
  p.Channels = static_cast<uint8_t>(params_.receivers);
  p.SampleRate = static_cast<uint8_t>(params_.sampleRateId);
  p.Duplex = false;
  p.Enable = true;
  if (!exchange(kStartCmd, 0, p)) {
    logs::Errorf("%s:Start:%s", model_.name, model_.refused);
    return;
  }
  // Set only after the radio accepted the command, so after a refusal the driver still counts as
  // stopped and Start can be tried again.
  params_.started = true;
  afterStartCommand(held);
}

void SessionDriver::Stop() {
  Lock held(mu_);
  stop(held);
}

void SessionDriver::stop(const Lock& held) {
  beforeStop(held);
  if (!params_.started) {
    logs::Debugf("%s:Stop:already stopped", model_.name);
    return;
  }
  // The flag falls before the record is queued, and no answer is awaited, so a silent radio cannot
  // keep the driver marked as started.
  params_.started = false;
  send(kStartCmd, 0, fields::StartParamsTavr2{});
}

void SessionDriver::Close() {
  {
    Lock held(mu_);
    if (closed_) return;
    closed_ = true;
    stop(held);
    transport_.sender->CloseSession();
  }
  // Runs after the lock is released: a task waiting for the lock inside a driver call could
  // otherwise never finish, and the join would hang.
  endTasks();
}

// ---- Settings ------------------------------------------------------------------------------

std::vector<double> SessionDriver::SampleRates() { return {std::begin(kRates), std::end(kRates)}; }

void SessionDriver::SetSampleRate(double rate) { storeSampleRate(kRates, rate, model_.name); }

double SessionDriver::CurrentSampleRate() { return storedSampleRate(kRates); }

void SessionDriver::SetFrequency(int receiver, double hz) {
  if (receiver < 0 || receiver >= model_.caps->Receivers) {
    logs::Errorf("%s:SetFrequency:no receiver %d", model_.name, receiver);
    return;
  }
  std::lock_guard lock(mu_);
  params_.rxFrequency[static_cast<size_t>(receiver)] = hz;
  // With 2 active receivers, a frequency for receiver 3 is stored but not sent, even while
  // streaming.
  if (params_.started && receiver < params_.receivers) setFrequency(receiver);
}

void SessionDriver::setFrequencies(const Lock&) {
  for (int i = 0; i < params_.receivers && i < model_.caps->Receivers; ++i) setFrequency(i);
}

void SessionDriver::setFrequency(int i) {
  send(model_.frequencyCmd, static_cast<uint32_t>(i),
       model_.frequency(params_.rxFrequency[static_cast<size_t>(i)]));
}

common::Status SessionDriver::SetReceivers(int n) {
  // No lock is taken here, because the Stop and Start callbacks take it themselves.
  ReceiverModel m{model_.receiversPrefix, model_.caps, [this] { return CurrentSampleRate(); },
                  [this] { Stop(); }, [this] { Start(); }};
  return settings_.SetReceivers(n, m);
}

void SessionDriver::SetBandscope(bool enabled, double frequencyHz, uint8_t decimate) {
  settings_.SetBandscope(enabled, frequencyHz, decimate);
}

void SessionDriver::SetLowPassFilterState(int mode) { settings_.SetLowPassFilterState(mode); }

void SessionDriver::setLowPass(const Lock&) {
  sendFrame(LowPassFrame(model_.settings, params_.lpfState));
}

void SessionDriver::SetExtCtrl(uint8_t rx, uint8_t tx) {
  std::lock_guard lock(mu_);
  // Without txCtrl, a call with 3 and 5 stores 3 and 0, so the transmit byte is dropped before it
  // is stored.
  params_.extCtrls = {rx, model_.txCtrl ? tx : uint8_t{0}};
  if (params_.started) setExtCtrl();
}

void SessionDriver::setExtCtrl() {
  fields::ExtCtrlTavr2 c;
  c.Rx = params_.extCtrls[0];
  c.Tx = params_.extCtrls[1];
  send(model_.extCtrlCmd, 0, c);
}

void SessionDriver::SetExtRef(bool on) {
  Lock held(mu_);
  if (on == params_.extRef) return;
  if (!params_.started) {
    params_.extRef = on;
    return;
  }
  // The lock stays held from the stop to the start, so no other setter can slip in between. If the
  // start fails, the new choice stays stored and the driver stays stopped, and repeating the same
  // call returns early without another try.
  stop(held);
  params_.extRef = on;
  start(held);
}

}  // namespace vesk::device::drivers::session
