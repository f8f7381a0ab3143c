/*
 * Drives the Fw93 family of radios over a session. Many setters store a value in params_ or a
 * neighbouring field and send it at once only if the radio is started; afterStartCommand replays
 * the stored values on a start, so changes made while stopped are not lost. Builder opens the
 * session, connects the driver and attaches streams and inputs, while readRadio checks the radio
 * and loads its calibration. ZarnFw93, BrekFw93 and Vek1Fw93 add their own steps through hooks
 * such as endOfOpen, beforeKeying and lastReplayStep. mu_ guards the stored settings, and a Lock
 * parameter means that the caller already holds it.
 */
#include "vesk/internal/device/drivers/fw93/fw93.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <type_traits>

#include "common/format.hpp"
#include "common/text.hpp"
#include "vesk/internal/device/buttons/listener.hpp"
#include "vesk/internal/device/commands/fields/saturate.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"
#include "vesk/internal/device/streams/transmit/tx.hpp"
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

constexpr uint16_t kTxStream = 65;
constexpr uint32_t kMaxDrive = 255;

// Gives the position of name in names, or one past the last for ADC and DAC: with three names
// these are 3. An unknown name gives none. The comparison is exact, so the caller passes upper
// case.
std::optional<uint8_t> antennaNumber(std::span<const std::string_view> names,
                                     std::string_view name) {
  if (name == "ADC" || name == "DAC") return static_cast<uint8_t>(names.size());
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<uint8_t>(it - names.begin());
}

// Drops what is below a tenth of a hertz: 1455000000.5 goes out as 1455000000.
Uint64Field tenthsField(double tenthsOfHz) {
  return Uint64Field(fields::SaturateFloat<uint64_t>(std::trunc(tenthsOfHz)));
}

}  // namespace

common::Result<fields::CalibrationCoeff> calibrationPageFw93(std::span<const uint8_t> answer) {
  fields::CalibrationCoeff page;
  auto read = fields::CalibrationPageFw93(answer, &page);
  // Covers the first 12 values, which are the ones preampCoeffsFw93 draws on.
  if (read) read = fields::CheckCorrectionsDb(std::span(page.Preamp).first(12), "Preamp");
  if (!read) return common::Fail(read.error());
  return page;
}

// Takes the whole table from the page or the whole default, never a mixture. A zero in any of the
// first 11 values rules the page out; Preamp[11] is not tested and may be zero. HF is Preamp[0..3]
// and VHFLNA the sum of two groups: 5 in Preamp[4] and 9 in Preamp[8] make VHFLNA[0] = 14.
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

// Bit 9 becomes bit 11 and the rest is dropped: 0x3FF gives 0x800, 0x1FF gives 0.
uint32_t buttonsFromInputsFw93(uint32_t inputs) { return (inputs & 0x200) != 0 ? 0x800 : 0; }

// ---- Construction --------------------------------------------------------------------------

template <typename D>
struct Builder {
  static common::Result<ConstructedWithInputs<D>> Build(const common::Context& ctx,
                                                        device::outbox::Outbox& outbox,
                                                        const DeviceInfo& device, bool withInputs) {
    auto transport =
        openUDPSession(device, communication::fw93SessionConfig(D::kModel.product), true);
    if (!transport) return Fail(wrap(transport.error()));
    // Copied out before the transport is moved into the driver, because the button listener needs
    // it further down.
    const std::shared_ptr<communication::EventListener> events = transport->events;
    std::shared_ptr<D> driver(new D(std::move(*transport)));
    // A failed connect returns here, before any listener or stream has been made.
    if (auto connected = driver->connect(ctx); !connected) return Fail(wrap(connected.error()));

    auto record = std::make_unique<udpCommands::Fw93Sensors>();
    // Compiled only for BrekFw93, whose adjustSwr corrects the reading by its calibration.
    if constexpr (std::is_same_v<D, BrekFw93>) {
      // The listener's task ends in Close, before the driver goes.
      record->SetAdjustSwr([d = driver.get()](float swr) { return d->adjustSwr(swr); });
    }
    std::shared_ptr<buttons::Listener> inputs;
    if (withInputs) {
      inputs = buttons::Listener::NewListener(*events, udpCommands::kButtonsCmdId);
      // Set before the task below starts, so the first event is already translated. The task's
      // lambda holds its own shared pointer and keeps the listener alive.
      inputs->SetMapData(buttonsFromInputsFw93);
      driver->runListener([inputs](const common::Context& c) { inputs->Process(c); });
    }
    auto built = driver->buildStreams(
        outbox,
        {std::move(record),
         udpCommands::kFw93SensorsCmdId,
         kTxStream,
         {streams::transmit::WithPacketFormat(streams::transmit::TxPacketFormat::Samples16)}});
    ConstructedWithInputs<D> out;
    out.streams = std::move(built.storage);
    out.driver = std::move(driver);
    out.sensors = std::move(built.sensors);
    out.buttons = std::move(inputs);
    return out;
  }

  static common::Error wrap(const common::Error& err) {
    return Errorf("%s: %w", D::kModel.errorPrefix, err);
  }
};

common::Result<Constructed<ZarnFw93>> ConstructZarnFw93(const common::Context& ctx,
                                                        device::outbox::Outbox& outbox,
                                                        const DeviceInfo& device) {
  auto built = Builder<ZarnFw93>::Build(ctx, outbox, device, false);
  if (!built) return Fail(built.error());
  return Constructed<ZarnFw93>{std::move(built->streams), std::move(built->driver)};
}

common::Result<ConstructedWithInputs<BrekFw93>> ConstructBrekFw93(const common::Context& ctx,
                                                                  device::outbox::Outbox& outbox,
                                                                  const DeviceInfo& device) {
  return Builder<BrekFw93>::Build(ctx, outbox, device, true);
}

common::Result<ConstructedWithInputs<Vek1Fw93>> ConstructVek1Fw93(const common::Context& ctx,
                                                                  device::outbox::Outbox& outbox,
                                                                  const DeviceInfo& device) {
  return Builder<Vek1Fw93>::Build(ctx, outbox, device, true);
}

// ---- Fw93 ----------------------------------------------------------------------------------

namespace {

// The product, the names and the setting commands come from the model; the other fields are the
// same for the whole family.
session::Model sessionModel(const Model& model) {
  session::Model m;
  m.product = model.product;
  m.name = model.name;
  m.receiversPrefix = model.errorPrefix;
  m.caps = &fw93Capabilities();
  m.settings = fw93SettingCommands(model.product);
  m.frequencyCmd = kFrequency;
  m.frequency = fields::NewFreqFw93;
  m.extCtrlCmd = kExtCtrl;
  m.txCtrl = true;
  m.audioOnRxPort = true;
  m.refused = "device did not start the streams";
  return m;
}

}  // namespace

Fw93::Fw93(const Model& model, SessionTransport transport)
    : SessionDriver(sessionModel(model), std::move(transport)), modelData_(model) {
  // rxFrequency is in hertz and txFrequency in tenths of one, hence the factor of 10.
  params_.txFrequency = 10 * params_.rxFrequency[0];
  // preampValue is the index last sent. -1 equals none of the indices 0 to 3, so the first
  // comparison finds a difference.
  params_.preampValue = -1;
  params_.preampIndex = kPreamp0dB;
}

// The passport comes first: a wrong product or old firmware ends the opening before anything else
// is asked. Missing calibration or device info does not fail it; those steps fall back or log and
// carry on.
common::Status Fw93::readRadio(const Lock& held) {
  fields::PassportFw93 passport;
  if (auto read = readPassport(kPassportAddr, passport); !read) return read;
  if (passport.Device != model_.product) {
    return Fail(common::Sprintf("device reports product %#04x, want %#04x", passport.Device,
                                model_.product));
  }
  if (auto fresh = checkFirmware(passport.McuVersion, kMinFirmware); !fresh) return fresh;
  setPreampCoeffs();
  setDeviceInfo(held);
  endOfOpen(held);
  return common::Ok();
}

// Fills preampCoeffs_ in each case: from the page when it reads well, from the defaults when there
// is no answer or the page is refused.
void Fw93::setPreampCoeffs() {
  fields::CalibrationCoeff page;
  bool valid = false;
  if (auto answer = exchange(kCalibration, 0, EmptyField{})) {
    if (auto read = calibrationPageFw93(*answer); !read) {
      logs::Warnf("%s:setPreampCoeffs:factory page is blank or corrupt: %v", model_.name,
                  read.error());
    } else {
      page = *read;
      valid = true;
    }
  }
  preampCoeffs_ = preampCoeffsFw93(valid, page);
  // valid means that the page passed its checks. One with a zero among its first 11 values is
  // still kept here, although its preamp table came from the defaults.
  if (valid) keepCalibration(page);
}

void Fw93::setDeviceInfo(const Lock&) {
  auto answer = exchange(kInfo, 0, EmptyField{});
  if (!answer) {
    logs::Warnf("%s:setDeviceInfo:no answer", model_.name);
    return;
  }
  // Decoded into a local first, so a failed read leaves info_ untouched. hasInfo_ then stays false
  // and DeviceInfo asks again on its next call.
  fields::DeviceInfo info;
  if (auto read = info.SetBytes(*answer); !read) {
    logs::Warnf("%s:setDeviceInfo:%v", model_.name, read.error());
    return;
  }
  info_ = info;
  hasInfo_ = true;
}

void Fw93::beforeStartCommand(const Lock&) { send(kExtRef, 0, BoolField(params_.extRef)); }

// Brings the radio in line with the stored settings after a start. Keying is not among them, so a
// start does not resume a transmission. CW parameters go out only if they were ever set, and the
// model's own step comes last.
void Fw93::afterStartCommand(const Lock& held) {
  setFrequencies(held);
  settings_.setBandscope(held);
  setTxFrequency();
  setPreamp(held);
  setLowPass(held);
  setAntennaSwitcher();
  setExtCtrl();
  setTxPower();
  setPaKey();
  send(kStreamsOn, 0, BoolField(true));
  send(kStreamMode, 0, Uint8Field(67));
  if (cwParams_) setCwParams();
  lastReplayStep(held);
}

void Fw93::beforeStop(const Lock& held) {
  const bool keyed = params_.txEnable;
  // Cleared before the call, so that setTxEnable takes its off branch: drive to zero, then
  // transmit off. The flag also stays off for the next start.
  params_.txEnable = false;
  if (keyed && params_.started) setTxEnable(held);
}

// ---- Settings ------------------------------------------------------------------------------

void Fw93::SetPreamp(double db) {
  // -20, -10, 0 and +10 dB become indices 0, 1, 2 and 3, the order of the coefficient tables. Any
  // other gain is logged and the earlier index kept.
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
  // Only stored, even on a running radio: the next CurrentPreampCoeff or the replay after a start
  // sends it.
  params_.preampIndex = index;
}

// Also the place where a changed preamp reaches a running radio, so that the coefficient returned
// belongs to a setting that has been sent. Receiver 0 picks the table: with the defaults, index 2
// gives 15 below kVhfFromHz and -25 from that frequency up.
double Fw93::CurrentPreampCoeff() {
  Lock held(mu_);
  if (params_.started && params_.preampValue != params_.preampIndex) setPreamp(held);
  const auto i = static_cast<size_t>(std::clamp(params_.preampIndex, 0, 3));
  return params_.rxFrequency[0] < kVhfFromHz ? preampCoeffs_.HF[i] : preampCoeffs_.VHFLNA[i];
}

void Fw93::setPreamp(const Lock&) {
  send(kPreamp, 0, Uint8Field(static_cast<uint8_t>(params_.preampIndex)));
  send(kPreampOn, 0, BoolField(true));
  // Marks the index as sent, so CurrentPreampCoeff does not send it again.
  params_.preampValue = params_.preampIndex;
}

void Fw93::SetAntennaSwitchRx(const std::string& band, const std::string& name) {
  setAntenna(true, band, name);
}

void Fw93::SetAntennaSwitchTx(const std::string& band, const std::string& name) {
  setAntenna(false, band, name);
}

void Fw93::setAntenna(bool rx, const std::string& band, const std::string& name) {
  // Trimmed and put in upper case, so " hf " matches HF.
  const std::string b = common::AsciiUpper(common::Trim(band));
  const std::string n = common::AsciiUpper(common::Trim(name));
  std::optional<uint8_t> number;
  if (b == "HF") number = antennaNumber(modelData_.hfAntennas, n);
  if (b == "VHF") number = antennaNumber(modelData_.vhfAntennas, n);
  // Empty for an unknown band as well as for an unknown name; in both cases the earlier choice
  // stays.
  if (!number) {
    logs::Errorf("%s:setAntenna:invalid antenna %s %s", model_.name, b, n);
    return;
  }
  std::lock_guard lock(mu_);
  // Past the check above the band can only be HF or VHF, so the other branch is safely VHF.
  fields::AntDataFw93& pair = b == "HF" ? hfAntennas_ : vhfAntennas_;
  (rx ? pair.Rx : pair.Tx) = *number;
  if (params_.started) setAntennaSwitcher();
}

// Sends both bands whichever one changed: address 0 is HF and address 1 VHF, each with its receive
// and transmit antenna.
void Fw93::setAntennaSwitcher() {
  send(kAntenna, 0, hfAntennas_);
  send(kAntenna, 1, vhfAntennas_);
}

void Fw93::SetTxEnable(bool on) {
  Lock held(mu_);
  params_.txEnable = on;
  if (params_.started) setTxEnable(held);
}

// beforeKeying runs in both directions, ahead of any other frame. When keying, power and frequency
// are sent before transmit goes on, so that it starts with the current values. When releasing, the
// drive falls to zero first; params_.txPower is left alone and is sent again at the next keying.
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
  // Returns hertz, while SetTxFrequency takes tenths: 1455000000 comes back as 145500000.
  return params_.txFrequency / 10;
}

void Fw93::SetTxPower(uint32_t drive) {
  std::lock_guard lock(mu_);
  params_.txPower = drive;
  if (params_.started) setTxPower();
}

void Fw93::setTxPower() {
  // The limit is applied before the cast: 300 is sent as 255, where the cast alone would wrap to
  // 44. TxPower still returns the 300 that was asked for.
  send(kDrive, 0, Uint8Field(static_cast<uint8_t>(std::min(params_.txPower, kMaxDrive))));
}

uint32_t Fw93::TxPower() {
  std::lock_guard lock(mu_);
  return params_.txPower;
}

void Fw93::SetPAKey(uint8_t value) {
  Lock held(mu_);
  // Any nonzero value counts as on here, but storePaKeys runs next and may replace this, as
  // Vek1Fw93 does. It must therefore come before setPaKey.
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

// Dereferences cwParams_, so call it only once SetCwParams has stored a value.
void Fw93::setCwParams() { send(kCwParams, 0, fields::NewCwParamFw93(*cwParams_)); }

void Fw93::AddSigns(const fields::CwSigns& signs) {
  fields::CwSignsFw93 words = fields::NewCwSignsFw93(signs);
  // Text that yields no words sends no frame.
  if (words.Words.empty()) return;
  send(kCwSigns, 0, std::move(words));
}

void Fw93::SetCwExt(const fields::CwExt& key) { send(kCwExt, 0, fields::NewCwExtKeyFw93(key)); }

// ---- ZarnFw93 ------------------------------------------------------------------------------

ZarnFw93::ZarnFw93(SessionTransport transport) : Fw93(kModel, std::move(transport)) {}

void ZarnFw93::SetState(bool enabled, uint16_t from, uint16_t to) {
  std::lock_guard lock(mu_);
  thermostat_ = fields::NewThermostatFw93(enabled, from, to);
  if (params_.started) setThermostat();
}

// Skipped until SetState has been called once, so the radio's own thermostat setting is left alone
// until then.
void ZarnFw93::lastReplayStep(const Lock&) {
  if (thermostat_) setThermostat();
}

void ZarnFw93::setThermostat() { send(kThermostat, 0, *thermostat_); }

// ---- BrekFw93 ------------------------------------------------------------------------------

void TunerFw93::StopTune() { send(kTune, 0, Uint8Field(0)); }

BrekFw93::BrekFw93(SessionTransport transport) : TunerFw93(kModel, std::move(transport)) {}

void BrekFw93::endOfOpen(const Lock&) {
  // Version 255 stands for no tuner. It is set before the request, so that the early return leaves
  // it in place.
  tunerParams_.tunerInfo.Version = 255;
  auto answer = exchange(kTunerInfo, 0, EmptyField{});
  if (!answer) {
    logs::Infof("BrekFw93:getTunerInfo:no tuner");
    return;
  }
  if (auto read = tunerParams_.tunerInfo.SetBytes(*answer); !read) {
    logs::Errorf("BrekFw93:getTunerInfo:%v", read.error());
    // Set again because the failed read worked directly on tunerInfo.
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
  // Switching off also sends a default set of tuner parameters, whether or not the radio is
  // started.
  if (!on) send(kTunerParams, 0, fields::AtuParam{});
}

void BrekFw93::StartTune() {
  std::lock_guard lock(mu_);
  // Ignored unless EnableTune(true) came before.
  if (tunerParams_.enabled) send(kTune, 0, Uint8Field(1));
}

void BrekFw93::SetParams(const fields::AtuParam& p) { send(kTunerParams, 0, p); }

std::optional<std::string> BrekFw93::TunerParams() {
  // Asked from the radio on each call, as the parameters sent by SetParams are not kept here.
  auto answer = exchange(kTunerParams, 0, EmptyField{});
  if (!answer) return std::nullopt;
  fields::AtuParam p;
  if (auto read = p.SetBytes(*answer); !read) {
    logs::Errorf("BrekFw93:TunerParams:%v", common::Error("byte array size mismatch"));
    return std::nullopt;
  }
  return p.Json();
}

// Adds the calibration offset of the transmit band to a reading and keeps the result within 1 to
// 11. At 14.2 MHz the first threshold above is 16 MHz, the third, so the offset is Power[14]; with
// 0.3 there, a reading of 1.5 becomes 1.8.
float BrekFw93::adjustSwr(float swr) {
  // TxFrequency locks mu_ itself, so it is called before the block that takes the lock.
  const double f = TxFrequency();
  float offset = 0;
  {
    std::lock_guard lock(mu_);
    // Used from 80 MHz up, where no threshold matches. The comparison below is strict, so exactly
    // 6 MHz belongs to the second band, Power[13].
    offset = calibration_.Power[18];
    constexpr double kThresholdsHz[] = {6e6, 12e6, 16e6, 24e6, 30e6, 80e6};
    for (size_t i = 0; i < std::size(kThresholdsHz); ++i) {
      if (f < kThresholdsHz[i]) {
        offset = calibration_.Power[12 + i];
        break;
      }
    }
  }
  // An offset that is no number would set every reading to one end.
  if (!std::isfinite(offset)) offset = 0;
  return std::clamp(swr + offset, 1.0f, 11.0f);
}

// ---- Vek1Fw93 ------------------------------------------------------------------------------

Vek1Fw93::Vek1Fw93(SessionTransport transport) : TunerFw93(kModel, std::move(transport)) {}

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
  // Only the low 24 bits make the serial: 0x12345678 gives 0x345678.
  tunerParams_.tunerInfo.Serial = version.Value & 0xFFFFFF;
  // Reached only after a good answer. Otherwise TunerInfo returns none and keying sends no tuner
  // mode.
  hasTuner_ = true;
}

// Keeps the whole byte for setPttOut and narrows paKey to bit 0, replacing the base's nonzero
// rule: a value of 2 leaves paKey off.
void Vek1Fw93::storePaKeys(const Lock&, uint8_t value) {
  paKeys_ = value;
  params_.paKey = (value & 1) != 0;
}

void Vek1Fw93::afterPaKey(const Lock&) { setPttOut(); }

void Vek1Fw93::beforeKeying(const Lock&) {
  if (hasTuner_) setTunerMode();
}

void Vek1Fw93::lastReplayStep(const Lock&) { setPttOut(); }

// Mode 1 is sent when transmit is on and 2 when it is off.
void Vek1Fw93::setTunerMode() { send(kTunerMode, 0, Uint32Field(params_.txEnable ? 1 : 2)); }

// Mirrors bits 1 to 4 of the keys into bits 3 to 0 and leaves out bit 0, which travels as paKey.
// Keys 0x06, bits 1 and 2, give 8 + 4 = 12; keys 0x10 give 1.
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
  // Sends nothing in either direction, unlike BrekFw93; the flag only gates StartTune.
  tunerParams_.enabled = on;
}

void Vek1Fw93::StartTune() {
  std::lock_guard lock(mu_);
  if (!tunerParams_.enabled) return;
  // The transmit mode goes out ahead of the tune command.
  send(kTunerMode, 0, Uint32Field(1));
  send(kTune, 0, Uint8Field(1));
}

void Vek1Fw93::SetParams(const fields::AtuParam& p) {
  std::lock_guard lock(mu_);
  fields::Vek1AtuParam v;
  v.L = fields::SaturateUint<uint8_t>(p.L);
  v.C = fields::SaturateUint<uint8_t>(p.C);
  // The two bypass flags are opposites and follow the keying: while transmitting, receive is
  // bypassed, otherwise transmit is. The lock keeps txEnable the same for both.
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
