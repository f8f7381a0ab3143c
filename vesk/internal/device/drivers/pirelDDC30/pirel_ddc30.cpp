#include "vesk/internal/device/drivers/pirelDDC30/pirel_ddc30.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/commands/fields/control.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/commands/fields/start_params.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"
#include "vesk/internal/device/sensors/listener.hpp"
#include "vesk/internal/device/streams/acknowledger.hpp"
#include "vesk/internal/device/streams/bandscope.hpp"
#include "vesk/internal/device/streams/ddc.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/tx.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::device::drivers::pirelDDC30 {

namespace {

using common::Errorf;
using common::Fail;
using fields::BoolField;
using fields::Uint8Field;
using udpCommands::EmptyField;

enum Cmd : uint16_t {
  kStart = 1,
  kFrequency = 2,
  kPreamp = 3,
  kExtCtrl = 4,
  kExtRef = 6,
  kCalibration = 14,
  kInfo = 26,
};

constexpr size_t kHeader = udpCommands::DevicesHeader::kSize;
constexpr double kRates[] = {48000, 96000, 192000, 384000, 768000};
constexpr uint16_t kRxStream = 64;
constexpr uint16_t kTxStream = 0xFFFD;
constexpr uint16_t kBandscopeStream = 67;
constexpr double kStreamRateHz = 48000;

}  // namespace

// ---- Construction --------------------------------------------------------------------------

common::Result<Constructed<PirelDDC30>> ConstructPirelDDC30(const common::Context& ctx,
                                                            client::Connection& conn,
                                                            const DeviceInfo& device) {
  auto transport = openUDPSession(device, communication::ddc30SessionConfig(), false);
  if (!transport) return Fail(Errorf("ddc30: %w", transport.error()));
  const sessionTransport link = *transport;
  std::shared_ptr<PirelDDC30> driver(new PirelDDC30(std::move(*transport)));

  auto [tasksCtx, cancelTasks] = common::WithCancel(common::Context::Background());
  auto [listenCtx, cancelListen] = common::WithCancel(ctx);
  driver->cancelTasks_ = [cancelTasks, cancelListen] {
    cancelTasks();
    cancelListen();
  };
  // Answers reach the driver only through the sender's task, so it runs before the first
  // exchange.
  driver->senderTask_ = std::jthread([s = link.sender, c = tasksCtx] { s->Process(c); });

  if (auto opened = driver->open(ctx); !opened) {
    driver->endTasks();
    return Fail(Errorf("ddc30: %w", opened.error()));
  }

  std::shared_ptr<sensors::SensorsReader> telemetry = sensors::Listener::NewListener(
      *link.events, std::make_unique<udpCommands::Sensors>(), udpCommands::kSensorsCmdId, &conn);
  auto switcher = streams::NewRxToTxSwitcher(driver.get(), telemetry);
  driver->sensorsTask_ = std::jthread([switcher, c = listenCtx] { switcher->Run(c); });

  const udpCommands::StreamHeader rxHeader(PirelDDC30::kProduct, kRxStream, 0, 0, 0, 0);
  auto ack = streams::ListenReceivers(tasksCtx, link.rx, kStreamRateHz, rxHeader);
  const drivers::Capabilities& caps = ddc30Capabilities();
  auto [receivers, rx0] = streams::UdpDDCs(streams::ChannelListenerOf(link.rx), rxHeader,
                                           caps.Receivers, kStreamRateHz, switcher);
  auto tx = streams::NewTx(link.rx, rx0->Modem(), switcher, PirelDDC30::kProduct, kTxStream,
                           kStreamRateHz);
  auto bandscope = streams::NewBandscope(
      streams::BandscopeListenerOf(link.rx),
      udpCommands::StreamHeader(PirelDDC30::kProduct, kBandscopeStream, 0, 0, 0, 0),
      streams::BandscopeAbilities{caps.Bandscope.Bandwidth, caps.Bandscope.SwapIQ,
                                  caps.Bandscope.CICCompensation});
  Constructed<PirelDDC30> out;
  out.streams =
      streams::NewDefaultStreamsManager(std::move(receivers), std::move(tx), std::move(switcher),
                                        std::move(ack), std::move(bandscope));
  out.driver = std::move(driver);
  return out;
}

PirelDDC30::PirelDDC30(sessionTransport transport)
    : transport_(std::move(transport)),
      params_(NewParams()),
      settings_(mu_, params_, ddc30SettingCommands(),
                [this](Datagram frame) { sendFrame(std::move(frame)); }) {
  params_.preampIndex = 1;
  params_.lpfState = 1;
}

PirelDDC30::~PirelDDC30() { endTasks(); }

void PirelDDC30::endTasks() {
  transport_.close();
  if (cancelTasks_) cancelTasks_();
  for (std::jthread* t : {&senderTask_, &sensorsTask_}) {
    if (t->joinable()) t->join();
  }
}

void PirelDDC30::sendFrame(Datagram frame) { transport_.sender->SendCommand(std::move(frame)); }

std::optional<std::vector<uint8_t>> PirelDDC30::exchangeFrame(Datagram frame) {
  auto answer = transport_.sender->SendCommandWithAnswer(std::move(frame));
  if (!answer || !isAnswerOk(*answer)) return std::nullopt;
  return std::vector<uint8_t>(answer->begin() + kHeader, answer->end());
}

common::Status PirelDDC30::open(const common::Context& ctx) {
  Lock held(mu_);
  ctx_ = ctx;
  if (auto opened = transport_.sender->OpenSession(ctx); !opened) {
    return Fail(Errorf("session: %w", opened.error()));
  }
  if (auto info = setDeviceInfo(); !info) {
    transport_.sender->CloseSession();
    return info;
  }
  setPreampCoeffs();
  return common::Ok();
}

common::Status PirelDDC30::setDeviceInfo() {
  auto answer = exchange(kInfo, 0, EmptyField{});
  if (!answer) return Fail("read passport: no answer");
  fields::DeviceInfoDDC30 passport;
  if (auto read = passport.SetBytes(*answer); !read) {
    return Fail(Errorf("read passport: %w", read.error()));
  }
  if (passport.Words16[2] < kMinFirmware) {
    return Fail(common::Sprintf("firmware %d is older than %d, update the device firmware",
                                passport.Words16[2], kMinFirmware));
  }
  info_ = passport.DeviceInfo();
  return common::Ok();
}

void PirelDDC30::setPreampCoeffs() {
  auto answer = exchange(kCalibration, 0, EmptyField{});
  if (!answer) {
    logs::Warnf("PirelDDC30:setPreampCoeffs:no factory page");
    return;
  }
  fields::CalibrationCoeffDDC page;
  if (auto read = fields::CalibrationPageDDC30(*answer, &page); !read) {
    logs::Warnf("PirelDDC30:setPreampCoeffs:factory page is blank or corrupt: %v", read.error());
    return;
  }
  preampCoeffs_ = {page.Frequency, page.Preamp[0], page.Preamp[1]};
}

// ---- Streaming -----------------------------------------------------------------------------

void PirelDDC30::Start() {
  Lock held(mu_);
  start(held);
}

void PirelDDC30::start(const Lock& held) {
  if (params_.started) {
    logs::Debugf("PirelDDC30:Start:already started");
    return;
  }
  if (auto opened = transport_.sender->OpenSession(ctx_); !opened) {
    logs::Errorf("PirelDDC30:Start:%v", opened.error());
    return;
  }
  if (!exchange(kExtRef, 0, BoolField(params_.extRef))) {
    logs::Warnf("PirelDDC30:setExtRef:device kept the internal reference");
  }
  for (int i = 0; i < params_.receivers && i < ddc30Capabilities().Receivers; ++i) {
    setFrequency(i);
  }
  settings_.setBandscope(held);
  setPreamp();
  sendFrame(LowPassFrame(ddc30SettingCommands(), params_.lpfState));
  setExtCtrl();
  fields::StartParamsTavr2 p;
  p.RxPort = transport_.rxPort;
  p.Channels = static_cast<uint8_t>(params_.receivers);
  p.SampleRate = static_cast<uint8_t>(params_.sampleRateId);
  p.Enable = true;
  if (!exchange(kStart, 0, p)) {
    logs::Errorf("PirelDDC30:Start:device did not start the stream");
    return;
  }
  params_.started = true;
}

void PirelDDC30::Stop() {
  Lock held(mu_);
  stop(held);
}

void PirelDDC30::stop(const Lock&) {
  if (!params_.started) {
    logs::Debugf("PirelDDC30:Stop:already stopped");
    return;
  }
  params_.started = false;
  send(kStart, 0, fields::StartParamsTavr2{});
}

void PirelDDC30::Close() {
  {
    Lock held(mu_);
    if (closed_) return;
    closed_ = true;
    stop(held);
    transport_.sender->CloseSession();
  }
  endTasks();
}

bool PirelDDC30::IsStarted() {
  std::lock_guard lock(mu_);
  return params_.started;
}

// ---- Settings ------------------------------------------------------------------------------

drivers::Capabilities PirelDDC30::Capabilities() const { return ddc30Capabilities(); }

std::vector<double> PirelDDC30::SampleRates() { return {std::begin(kRates), std::end(kRates)}; }

void PirelDDC30::SetSampleRate(double rate) {
  const auto* it = std::find(std::begin(kRates), std::end(kRates), rate);
  if (it == std::end(kRates)) {
    logs::Errorf("PirelDDC30:SetSampleRate:unsupported sample rate %v", rate);
    return;
  }
  std::lock_guard lock(mu_);
  params_.sampleRateId = static_cast<int>(it - std::begin(kRates));
}

double PirelDDC30::CurrentSampleRate() {
  std::lock_guard lock(mu_);
  const int id = std::clamp(params_.sampleRateId, 0, static_cast<int>(std::size(kRates)) - 1);
  return kRates[id];
}

void PirelDDC30::SetFrequency(int receiver, double hz) {
  if (receiver < 0 || receiver >= ddc30Capabilities().Receivers) {
    logs::Errorf("PirelDDC30:SetFrequency:no receiver %d", receiver);
    return;
  }
  std::lock_guard lock(mu_);
  params_.rxFrequency[static_cast<size_t>(receiver)] = hz;
  if (params_.started && receiver < params_.receivers) setFrequency(receiver);
}

void PirelDDC30::setFrequency(int i) {
  send(kFrequency, static_cast<uint32_t>(i),
       fields::NewFreqDDC30(params_.rxFrequency[static_cast<size_t>(i)]));
}

double PirelDDC30::Frequency(int i) { return settings_.Frequency(i); }

common::Status PirelDDC30::SetReceivers(int n) {
  ReceiverModel m{"ddc 3.0", &ddc30Capabilities(), [this] { return CurrentSampleRate(); },
                  [this] { Stop(); }, [this] { Start(); }};
  return settings_.SetReceivers(n, m);
}

void PirelDDC30::SetPreamp(double db) {
  std::lock_guard lock(mu_);
  params_.preampIndex = db < 0 ? 0 : 1;
  if (params_.started) setPreamp();
}

void PirelDDC30::setPreamp() {
  send(kPreamp, 0, Uint8Field(static_cast<uint8_t>(params_.preampIndex)));
}

double PirelDDC30::CurrentPreampCoeff() {
  std::lock_guard lock(mu_);
  return params_.preampIndex != 0 ? preampCoeffs_.Att0 : preampCoeffs_.AttMinus20;
}

void PirelDDC30::SetBandscope(bool enabled, double frequencyHz, uint8_t decimate) {
  settings_.SetBandscope(enabled, frequencyHz, decimate);
}

void PirelDDC30::SetLowPassFilterState(int mode) { settings_.SetLowPassFilterState(mode); }

void PirelDDC30::SetExtCtrl(uint8_t rx, uint8_t) {
  std::lock_guard lock(mu_);
  params_.extCtrls[0] = rx;
  if (params_.started) setExtCtrl();
}

void PirelDDC30::setExtCtrl() {
  fields::ExtCtrlTavr2 c;
  c.Rx = params_.extCtrls[0];
  c.Tx = 0;
  send(kExtCtrl, 0, c);
}

void PirelDDC30::SetExtRef(bool on) {
  Lock held(mu_);
  if (on == params_.extRef) return;
  if (!params_.started) {
    params_.extRef = on;
    return;
  }
  stop(held);
  params_.extRef = on;
  start(held);
}

std::string PirelDDC30::DeviceInfo() {
  std::lock_guard lock(mu_);
  return info_.Json();
}

}  // namespace vesk::device::drivers::pirelDDC30
