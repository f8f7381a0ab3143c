#include "vesk/internal/device/drivers/fw93/fw93.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <type_traits>

#include "common/format.hpp"
#include "vesk/internal/device/buttons/listener.hpp"
#include "vesk/internal/device/commands/fields/saturate.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/commands/fields/start_params.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"
#include "vesk/internal/device/sensors/listener.hpp"
#include "vesk/internal/device/streams/acknowledger.hpp"
#include "vesk/internal/device/streams/bandscope.hpp"
#include "vesk/internal/device/streams/ddc.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/tx.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/fw93_sensors_header.hpp"

namespace vesk::device::drivers::fw93 {

namespace {

using common::Errorf;
using common::Fail;
using fields::BoolField;
using fields::Uint32Field;
using fields::Uint64Field;
using fields::Uint8Field;
using udpCommands::EmptyField;

constexpr size_t kHeader = udpCommands::DevicesHeader::kSize;
constexpr double kRates[] = {48000, 96000, 192000, 384000, 768000};
constexpr uint16_t kRxStream = 64;
constexpr uint16_t kTxStream = 65;
constexpr uint16_t kBandscopeStream = 67;
constexpr double kStreamRateHz = 48000;
constexpr uint32_t kMaxDrive = 255;

std::string trimUpper(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isConverter(std::string_view name) { return name == "ADC" || name == "DAC"; }

Uint64Field tenthsField(double tenthsOfHz) {
  return Uint64Field(fields::SaturateFloat<uint64_t>(std::trunc(tenthsOfHz)));
}

}  // namespace

PreampCoeffs preampCoeffsFw93(bool valid, const fields::CalibrationCoeff& page) {
  const bool usable = valid && std::none_of(page.Preamp.begin(), page.Preamp.begin() + 11,
                                            [](double v) { return v == 0; });
  if (!usable) return PreampCoeffs{{30, 20, 15, 1}, {-21, -21, -25, -25}};
  PreampCoeffs c;
  for (size_t j = 0; j < 4; ++j) {
    c.HF[j] = page.Preamp[j];
    c.VHFLNA[j] = page.Preamp[4 + j] + page.Preamp[8 + j];
  }
  return c;
}

uint32_t buttonsFromInputsFw93(uint32_t inputs) { return (inputs & 0x200) != 0 ? 0x800 : 0; }

std::optional<uint8_t> standardAntenna(bool hf, std::string_view name) {
  if (isConverter(name)) return hf ? 2 : 1;
  if (hf && name == "HF2") return 0;
  if (hf && name == "HF3") return 1;
  if (!hf && name == "VHF1") return 0;
  return std::nullopt;
}

// ---- Construction --------------------------------------------------------------------------

template <typename D>
struct Builder {
  static common::Result<ConstructedWithInputs<D>> Build(const common::Context& ctx,
                                                        client::Connection& conn,
                                                        const DeviceInfo& device, bool withInputs) {
    auto transport =
        openUDPSession(device, communication::fw93SessionConfig(D::kModel.product), true);
    if (!transport) return Fail(wrap(transport.error()));
    const sessionTransport link = *transport;
    std::shared_ptr<D> driver(new D(std::move(*transport)));
    const uint16_t product = D::kModel.product;

    auto [tasksCtx, cancelTasks] = common::WithCancel(common::Context::Background());
    auto [listenCtx, cancelListen] = common::WithCancel(ctx);
    driver->cancelTasks_ = [cancelTasks, cancelListen] {
      cancelTasks();
      cancelListen();
    };
    // Answers reach the driver only through the sender's task, so it runs before the first
    // exchange.
    driver->senderTask_ = std::jthread([s = link.sender, c = tasksCtx] { s->Process(c); });
    driver->txTask_ = std::jthread([l = link.tx, c = tasksCtx] { l->Process(c); });

    if (auto opened = driver->open(ctx); !opened) {
      driver->endTasks();
      return Fail(wrap(opened.error()));
    }

    auto record = std::make_unique<udpCommands::Fw93Sensors>();
    if constexpr (std::is_same_v<D, BrekFw93>) {
      // The listener's task ends in Close, before the driver goes.
      record->SetAdjustSwr([d = driver.get()](float swr) { return d->adjustSwr(swr); });
    }
    std::shared_ptr<sensors::SensorsReader> telemetry = sensors::Listener::NewListener(
        *link.events, std::move(record), udpCommands::kFw93SensorsCmdId, &conn);
    std::shared_ptr<buttons::Listener> inputs;
    if (withInputs) {
      inputs = buttons::Listener::NewListener(*link.events, udpCommands::kButtonsCmdId);
      inputs->SetMapData(buttonsFromInputsFw93);
      driver->inputsTask_ = std::jthread([inputs, c = listenCtx] { inputs->Process(c); });
    }
    auto switcher = streams::NewRxToTxSwitcher(driver.get(), telemetry);
    driver->sensorsTask_ = std::jthread([switcher, c = listenCtx] { switcher->Run(c); });

    const udpCommands::StreamHeader rxHeader(product, kRxStream, 0, 0, 0, 0);
    auto ack = streams::ListenReceivers(tasksCtx, link.rx, kStreamRateHz, rxHeader);
    const drivers::Capabilities& caps = fw93Capabilities();
    auto [receivers, rx0] = streams::UdpDDCs(streams::ChannelListenerOf(link.rx), rxHeader,
                                             caps.Receivers, kStreamRateHz, switcher);
    auto tx = streams::NewTx(link.tx, rx0->Modem(), switcher, product, kTxStream, kStreamRateHz,
                             {streams::WithPacketFormat(streams::TxPacketFormat::Samples16)});
    auto bandscope = streams::NewBandscope(
        streams::BandscopeListenerOf(link.rx),
        udpCommands::StreamHeader(product, kBandscopeStream, 0, 0, 0, 0),
        streams::BandscopeAbilities{caps.Bandscope.Bandwidth, caps.Bandscope.SwapIQ,
                                    caps.Bandscope.CICCompensation});
    ConstructedWithInputs<D> out;
    out.streams =
        streams::NewDefaultStreamsManager(std::move(receivers), std::move(tx), std::move(switcher),
                                          std::move(ack), std::move(bandscope));
    out.driver = std::move(driver);
    out.sensors = std::move(telemetry);
    out.buttons = std::move(inputs);
    return out;
  }

  static common::Error wrap(const common::Error& err) {
    return Errorf("%s: %w", D::kModel.errorPrefix, err);
  }
};

common::Result<Constructed<ZarnFw93>> ConstructZarnFw93(const common::Context& ctx,
                                                        client::Connection& conn,
                                                        const DeviceInfo& device) {
  auto built = Builder<ZarnFw93>::Build(ctx, conn, device, false);
  if (!built) return Fail(built.error());
  return Constructed<ZarnFw93>{std::move(built->streams), std::move(built->driver)};
}

common::Result<ConstructedWithInputs<BrekFw93>> ConstructBrekFw93(const common::Context& ctx,
                                                                  client::Connection& conn,
                                                                  const DeviceInfo& device) {
  return Builder<BrekFw93>::Build(ctx, conn, device, true);
}

common::Result<ConstructedWithInputs<Vek1Fw93>> ConstructVek1Fw93(const common::Context& ctx,
                                                                  client::Connection& conn,
                                                                  const DeviceInfo& device) {
  return Builder<Vek1Fw93>::Build(ctx, conn, device, true);
}

// ---- Base ----------------------------------------------------------------------------------

Fw93::Fw93(Model model, sessionTransport transport)
    : model_(model),
      params_(NewParams()),
      transport_(std::move(transport)),
      settings_(mu_, params_, fw93SettingCommands(model.product),
                [this](Datagram frame) { sendFrame(std::move(frame)); }) {
  params_.txFrequency = 10 * params_.rxFrequency[0];
  params_.preampValue = -1;
  params_.preampIndex = kPreamp0dB;
}

Fw93::~Fw93() { endTasks(); }

void Fw93::endTasks() {
  transport_.close();
  if (cancelTasks_) cancelTasks_();
  for (std::jthread* t : {&senderTask_, &txTask_, &sensorsTask_, &inputsTask_}) {
    if (t->joinable()) t->join();
  }
}

void Fw93::sendFrame(Datagram frame) { transport_.sender->SendCommand(std::move(frame)); }

std::optional<std::vector<uint8_t>> Fw93::exchangeFrame(Datagram frame) {
  auto answer = transport_.sender->SendCommandWithAnswer(std::move(frame));
  if (!answer || !isAnswerOk(*answer)) return std::nullopt;
  return std::vector<uint8_t>(answer->begin() + kHeader, answer->end());
}

common::Status Fw93::open(const common::Context& ctx) {
  Lock held(mu_);
  ctx_ = ctx;
  if (auto opened = transport_.sender->OpenSession(ctx); !opened) {
    return Fail(Errorf("session: %w", opened.error()));
  }
  if (auto passport = checkPassport(); !passport) {
    transport_.sender->CloseSession();
    return passport;
  }
  setPreampCoeffs();
  setDeviceInfo(held);
  endOfOpen(held);
  return common::Ok();
}

common::Status Fw93::checkPassport() {
  auto answer = exchange(kInfo, kPassportAddr, EmptyField{});
  if (!answer) return Fail("read passport: no answer");
  fields::PassportFw93 passport;
  if (auto read = passport.SetBytes(*answer); !read) {
    return Fail(Errorf("read passport: %w", read.error()));
  }
  if (passport.Device != model_.product) {
    return Fail(common::Sprintf("device reports product %#04x, want %#04x", passport.Device,
                                model_.product));
  }
  if (passport.McuVersion < kMinFirmware) {
    return Fail(common::Sprintf("firmware %d is older than %d, update the device firmware",
                                passport.McuVersion, kMinFirmware));
  }
  return common::Ok();
}

void Fw93::setPreampCoeffs() {
  fields::CalibrationCoeff page;
  bool valid = false;
  if (auto answer = exchange(kCalibration, 0, EmptyField{})) {
    if (auto read = fields::CalibrationPageFw93(*answer, &page); !read) {
      logs::Warnf("%s:setPreampCoeffs:factory page is blank or corrupt: %v", model_.name,
                  read.error());
    } else {
      valid = true;
    }
  }
  preampCoeffs_ = preampCoeffsFw93(valid, page);
  if (valid) keepCalibration(page);
}

void Fw93::setDeviceInfo(const Lock&) {
  auto answer = exchange(kInfo, 0, EmptyField{});
  if (!answer) {
    logs::Warnf("%s:setDeviceInfo:no answer", model_.name);
    return;
  }
  fields::DeviceInfo info;
  if (auto read = info.SetBytes(*answer); !read) {
    logs::Warnf("%s:setDeviceInfo:%v", model_.name, read.error());
    return;
  }
  info_ = info;
  hasInfo_ = true;
}

void Fw93::Start() {
  Lock held(mu_);
  start(held);
}

void Fw93::start(const Lock& held) {
  if (params_.started) {
    logs::Debugf("%s:Start:already started", model_.name);
    return;
  }
  if (auto opened = transport_.sender->OpenSession(ctx_); !opened) {
    logs::Errorf("%s:Start:%v", model_.name, opened.error());
    return;
  }
  setExtRef();
  fields::StartParamsTavr2 p;
  p.RxPort = transport_.rxPort;
  p.TxPort = transport_.txPort;
  p.AuPort = transport_.rxPort;
  p.Channels = static_cast<uint8_t>(params_.receivers);
  p.SampleRate = static_cast<uint8_t>(params_.sampleRateId);
  p.Duplex = false;
  p.Enable = true;
  if (!exchange(kStart, 0, p)) {
    logs::Errorf("%s:Start:device did not start the streams", model_.name);
    return;
  }
  params_.started = true;
  replay(held);
}

void Fw93::replay(const Lock& held) {
  for (int i = 0; i < params_.receivers && i < fw93Capabilities().Receivers; ++i) setFrequency(i);
  settings_.setBandscope(held);
  setTxFrequency();
  setPreamp(held);
  sendFrame(LowPassFrame(fw93SettingCommands(model_.product), params_.lpfState));
  setAntennaSwitcher();
  setExtCtrl();
  setTxPower();
  setPaKey();
  send(kStreamsOn, 0, BoolField(true));
  send(kStreamMode, 0, Uint8Field(67));
  if (cwParams_) setCwParams();
  lastReplayStep(held);
}

void Fw93::Stop() {
  Lock held(mu_);
  stop(held);
}

void Fw93::stop(const Lock& held) {
  // A transmitter left keyed would go on sending at the next start.
  const bool keyed = params_.txEnable;
  params_.txEnable = false;
  if (!params_.started) {
    logs::Debugf("%s:Stop:already stopped", model_.name);
    return;
  }
  if (keyed) setTxEnable(held);
  params_.started = false;
  send(kStart, 0, fields::StartParamsTavr2{});
}

void Fw93::Close() {
  {
    Lock held(mu_);
    if (closed_) return;
    closed_ = true;
    stop(held);
    transport_.sender->CloseSession();
  }
  endTasks();
}

bool Fw93::IsStarted() {
  std::lock_guard lock(mu_);
  return params_.started;
}

// ---- Settings ------------------------------------------------------------------------------

drivers::Capabilities Fw93::Capabilities() const { return fw93Capabilities(); }

std::vector<double> Fw93::SampleRates() { return {std::begin(kRates), std::end(kRates)}; }

void Fw93::SetSampleRate(double rate) {
  const auto* it = std::find(std::begin(kRates), std::end(kRates), rate);
  if (it == std::end(kRates)) {
    logs::Errorf("%s:SetSampleRate:unsupported sample rate %v", model_.name, rate);
    return;
  }
  std::lock_guard lock(mu_);
  params_.sampleRateId = static_cast<int>(it - std::begin(kRates));
}

double Fw93::CurrentSampleRate() {
  std::lock_guard lock(mu_);
  const int id = std::clamp(params_.sampleRateId, 0, static_cast<int>(std::size(kRates)) - 1);
  return kRates[id];
}

void Fw93::SetFrequency(int receiver, double hz) {
  if (receiver < 0 || receiver >= fw93Capabilities().Receivers) {
    logs::Errorf("%s:SetFrequency:no receiver %d", model_.name, receiver);
    return;
  }
  std::lock_guard lock(mu_);
  params_.rxFrequency[static_cast<size_t>(receiver)] = hz;
  if (params_.started && receiver < params_.receivers) setFrequency(receiver);
}

void Fw93::setFrequency(int i) {
  send(kFrequency, static_cast<uint32_t>(i),
       fields::NewFreqFw93(params_.rxFrequency[static_cast<size_t>(i)]));
}

double Fw93::Frequency(int i) { return settings_.Frequency(i); }

common::Status Fw93::SetReceivers(int n) {
  ReceiverModel m{model_.errorPrefix, &fw93Capabilities(), [this] { return CurrentSampleRate(); },
                  [this] { Stop(); }, [this] { Start(); }};
  return settings_.SetReceivers(n, m);
}

void Fw93::SetPreamp(double db) {
  int32_t index = -1;
  if (utils::FuzzyCompare(db, 10)) {
    index = 3;
  } else if (utils::FuzzyCompare(db, -10)) {
    index = 1;
  } else if (utils::FuzzyCompare(db, -20)) {
    index = 0;
  } else if (utils::FuzzyCompare(db, 0)) {
    index = 2;
  }
  if (index < 0) {
    logs::Errorf("%s:SetPreamp:invalid preamp: %f", model_.name, db);
    return;
  }
  std::lock_guard lock(mu_);
  params_.preampIndex = index;
}

double Fw93::CurrentPreampCoeff() {
  Lock held(mu_);
  if (params_.started && params_.preampValue != params_.preampIndex) setPreamp(held);
  const auto i = static_cast<size_t>(std::clamp(params_.preampIndex, 0, 3));
  return params_.rxFrequency[0] < kVhfFromHz ? preampCoeffs_.HF[i] : preampCoeffs_.VHFLNA[i];
}

void Fw93::setPreamp(const Lock&) {
  send(kPreamp, 0, Uint8Field(static_cast<uint8_t>(params_.preampIndex)));
  send(kPreampOn, 0, BoolField(true));
  params_.preampValue = params_.preampIndex;
}

void Fw93::SetBandscope(bool enabled, double frequencyHz, uint8_t decimate) {
  settings_.SetBandscope(enabled, frequencyHz, decimate);
}

void Fw93::SetLowPassFilterState(int mode) { settings_.SetLowPassFilterState(mode); }

void Fw93::SetExtCtrl(uint8_t rx, uint8_t tx) {
  std::lock_guard lock(mu_);
  params_.extCtrls = {rx, tx};
  if (params_.started) setExtCtrl();
}

void Fw93::setExtCtrl() {
  fields::ExtCtrlTavr2 c;
  c.Rx = params_.extCtrls[0];
  c.Tx = params_.extCtrls[1];
  send(kExtCtrl, 0, c);
}

void Fw93::SetExtRef(bool on) {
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

void Fw93::setExtRef() { send(kExtRef, 0, BoolField(params_.extRef)); }

void Fw93::SetAntennaSwitchRx(const std::string& band, const std::string& name) {
  setAntenna(true, band, name);
}

void Fw93::SetAntennaSwitchTx(const std::string& band, const std::string& name) {
  setAntenna(false, band, name);
}

void Fw93::setAntenna(bool rx, const std::string& band, const std::string& name) {
  const std::string b = trimUpper(band);
  const std::string n = trimUpper(name);
  std::optional<uint8_t> number;
  if (b == "HF" || b == "VHF") number = antennaNumber(b == "HF", n);
  if (!number) {
    logs::Errorf("%s:setAntenna:invalid antenna %s %s", model_.name, b, n);
    return;
  }
  std::lock_guard lock(mu_);
  fields::AntDataFw93& pair = b == "HF" ? hfAntennas_ : vhfAntennas_;
  (rx ? pair.Rx : pair.Tx) = *number;
  if (params_.started) setAntennaSwitcher();
}

void Fw93::setAntennaSwitcher() {
  send(kAntenna, 0, hfAntennas_);
  send(kAntenna, 1, vhfAntennas_);
}

void Fw93::SetTxEnable(bool on) {
  Lock held(mu_);
  params_.txEnable = on;
  if (params_.started) setTxEnable(held);
}

void Fw93::setTxEnable(const Lock& held) {
  beforeKeying(held);
  if (params_.txEnable) {
    setTxPower();
    setTxFrequency();
    send(kTxEnable, 0, BoolField(true));
    return;
  }
  send(kDrive, 0, Uint8Field(0));
  send(kTxEnable, 0, BoolField(false));
}

void Fw93::SetTxFrequency(double tenthsOfHz) {
  std::lock_guard lock(mu_);
  params_.txFrequency = tenthsOfHz;
  if (params_.started) setTxFrequency();
}

void Fw93::setTxFrequency() { send(kTxFrequency, 0, tenthsField(params_.txFrequency)); }

double Fw93::TxFrequency() {
  std::lock_guard lock(mu_);
  return params_.txFrequency / 10;
}

void Fw93::SetTxPower(uint32_t drive) {
  std::lock_guard lock(mu_);
  params_.txPower = drive;
  if (params_.started) setTxPower();
}

void Fw93::setTxPower() {
  send(kDrive, 0, Uint8Field(static_cast<uint8_t>(std::min(params_.txPower, kMaxDrive))));
}

uint32_t Fw93::TxPower() {
  std::lock_guard lock(mu_);
  return params_.txPower;
}

void Fw93::SetPAKey(uint8_t value) {
  Lock held(mu_);
  params_.paKey = value != 0;
  storePaKeys(held, value);
  if (!params_.started) return;
  setPaKey();
  afterPaKey(held);
}

void Fw93::setPaKey() { send(kPaKey, 0, BoolField(params_.paKey)); }

std::string Fw93::DeviceInfo() {
  Lock held(mu_);
  if (!hasInfo_) setDeviceInfo(held);
  return info_.Json();
}

// ---- CW ------------------------------------------------------------------------------------

void Fw93::SetCwParams(const fields::SdrContinuosWave& settings) {
  std::lock_guard lock(mu_);
  cwParams_ = settings;
  if (params_.started) setCwParams();
}

void Fw93::setCwParams() { send(kCwParams, 0, fields::NewCwParamFw93(*cwParams_)); }

void Fw93::AddSigns(const fields::CwSigns& signs) {
  fields::CwSignsFw93 words = fields::NewCwSignsFw93(signs);
  if (words.Words.empty()) return;
  send(kCwSigns, 0, std::move(words));
}

void Fw93::SetCwExt(const fields::CwExt& key) { send(kCwExt, 0, fields::NewCwExtKeyFw93(key)); }

// ---- ZarnFw93 ------------------------------------------------------------------------------

ZarnFw93::ZarnFw93(sessionTransport transport) : Fw93(kModel, std::move(transport)) {}

void ZarnFw93::SetState(bool enabled, uint16_t from, uint16_t to) {
  std::lock_guard lock(mu_);
  thermostat_ = fields::NewThermostatFw93(enabled, from, to);
  if (params_.started) setThermostat();
}

void ZarnFw93::lastReplayStep(const Lock&) {
  if (thermostat_) setThermostat();
}

void ZarnFw93::setThermostat() { send(kThermostat, 0, *thermostat_); }

// ---- BrekFw93 ------------------------------------------------------------------------------

void TunerFw93::StopTune() { send(kTune, 0, Uint8Field(0)); }

BrekFw93::BrekFw93(sessionTransport transport) : TunerFw93(kModel, std::move(transport)) {}

void BrekFw93::endOfOpen(const Lock&) {
  tunerParams_.tunerInfo.Version = 255;
  auto answer = exchange(kTunerInfo, 0, EmptyField{});
  if (!answer) {
    logs::Infof("BrekFw93:getTunerInfo:no tuner");
    return;
  }
  if (auto read = tunerParams_.tunerInfo.SetBytes(*answer); !read) {
    logs::Errorf("BrekFw93:getTunerInfo:%v", read.error());
    tunerParams_.tunerInfo.Version = 255;
  }
}

std::optional<std::string> BrekFw93::TunerInfo() {
  fields::AtuInfo info;
  {
    // Read once at opening; the lock only orders this read after it.
    std::lock_guard lock(mu_);
    info = tunerParams_.tunerInfo;
  }
  if (info.Version == 255) return std::nullopt;
  return info.Json();
}

void BrekFw93::EnableTune(bool on) {
  std::lock_guard lock(mu_);
  tunerParams_.enabled = on;
  if (!on) send(kTunerParams, 0, fields::AtuParam{});
}

void BrekFw93::StartTune() {
  std::lock_guard lock(mu_);
  if (tunerParams_.enabled) send(kTune, 0, Uint8Field(1));
}

void BrekFw93::SetParams(const fields::AtuParam& p) { send(kTunerParams, 0, p); }

std::optional<std::string> BrekFw93::TunerParams() {
  auto answer = exchange(kTunerParams, 0, EmptyField{});
  if (!answer) return std::nullopt;
  fields::AtuParam p;
  if (auto read = p.SetBytes(*answer); !read) {
    logs::Errorf("BrekFw93:TunerParams:%v", common::Error("byte array size mismatch"));
    return std::nullopt;
  }
  return p.Json();
}

float BrekFw93::adjustSwr(float swr) {
  const double f = TxFrequency();
  float offset = 0;
  {
    std::lock_guard lock(mu_);
    offset = calibration_.Power[18];
    constexpr double kThresholdsHz[] = {6e6, 12e6, 16e6, 24e6, 30e6, 80e6};
    for (size_t i = 0; i < std::size(kThresholdsHz); ++i) {
      if (f < kThresholdsHz[i]) {
        offset = calibration_.Power[12 + i];
        break;
      }
    }
  }
  return std::clamp(swr + offset, 1.0f, 11.0f);
}

// ---- Vek1Fw93 ------------------------------------------------------------------------------

Vek1Fw93::Vek1Fw93(sessionTransport transport) : TunerFw93(kModel, std::move(transport)) {}

void Vek1Fw93::endOfOpen(const Lock&) {
  auto answer = exchange(kTunerVersion, 0, EmptyField{});
  if (!answer) {
    logs::Infof("Vek1Fw93:getTunerInfo:no tuner");
    return;
  }
  Uint32Field version;
  if (auto read = version.SetBytes(*answer); !read) {
    logs::Errorf("Vek1Fw93:getTunerInfo:tuner version: %v", read.error());
    return;
  }
  tunerParams_.tunerInfo = fields::AtuInfo{};
  tunerParams_.tunerInfo.Serial = version.Value & 0xFFFFFF;
  hasTuner_ = true;
}

std::optional<uint8_t> Vek1Fw93::antennaNumber(bool hf, std::string_view name) const {
  if (isConverter(name)) return hf ? 4 : 2;
  const std::string_view hfNames[] = {"HF1", "HF2", "HF3", "HF4"};
  const std::string_view vhfNames[] = {"VHF1", "VHF2"};
  std::span<const std::string_view> names =
      hf ? std::span<const std::string_view>(hfNames) : std::span<const std::string_view>(vhfNames);
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<uint8_t>(it - names.begin());
}

void Vek1Fw93::storePaKeys(const Lock&, uint8_t value) {
  paKeys_ = value;
  params_.paKey = (value & 1) != 0;
}

void Vek1Fw93::afterPaKey(const Lock&) { setPttOut(); }

void Vek1Fw93::beforeKeying(const Lock&) {
  if (hasTuner_) setTunerMode();
}

void Vek1Fw93::lastReplayStep(const Lock&) { setPttOut(); }

void Vek1Fw93::setTunerMode() { send(kTunerMode, 0, Uint32Field(params_.txEnable ? 1 : 2)); }

void Vek1Fw93::setPttOut() {
  const uint32_t k = paKeys_;
  const uint32_t bits =
      ((k >> 1) & 1) << 3 | ((k >> 2) & 1) << 2 | ((k >> 3) & 1) << 1 | ((k >> 4) & 1);
  send(kPttOut, 0, Uint32Field(bits));
}

std::optional<std::string> Vek1Fw93::TunerInfo() {
  std::lock_guard lock(mu_);
  if (!hasTuner_) return std::nullopt;
  return tunerParams_.tunerInfo.Json();
}

void Vek1Fw93::EnableTune(bool on) {
  std::lock_guard lock(mu_);
  tunerParams_.enabled = on;
}

void Vek1Fw93::StartTune() {
  std::lock_guard lock(mu_);
  if (!tunerParams_.enabled) return;
  send(kTunerMode, 0, Uint32Field(1));
  send(kTune, 0, Uint8Field(1));
}

void Vek1Fw93::SetParams(const fields::AtuParam& p) {
  std::lock_guard lock(mu_);
  fields::Vek1AtuParam v;
  v.L = fields::SaturateUint<uint8_t>(p.L);
  v.C = fields::SaturateUint<uint8_t>(p.C);
  v.RxBypass = params_.txEnable ? 1 : 0;
  v.TxBypass = params_.txEnable ? 0 : 1;
  v.Direct = p.Direct;
  send(kVek1TunerParams, 0, v);
}

std::optional<std::string> Vek1Fw93::TunerParams() {
  auto answer = exchange(kVek1TunerParams, 0, EmptyField{});
  if (!answer) return std::nullopt;
  fields::Vek1AtuParam p;
  if (auto read = p.SetBytes(*answer); !read) {
    logs::Errorf("Vek1Fw93:TunerParams:%v", read.error());
    return std::nullopt;
  }
  return p.Json();
}

}  // namespace vesk::device::drivers::fw93
