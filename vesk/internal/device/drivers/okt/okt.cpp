/*
 * Turns calls on the radio into numbered command frames, on top of a shared driver that gets its
 * ids, rates and capabilities from oktModel. Construction reads the calibration and then the
 * device information; an answer that is lost or unusable leaves defaults. The transmit setters
 * lock mu_, store into params_ and send only while started, whereas the CW calls send at once and
 * store nothing. Keying and unkeying both run through setTxEnable, so a stop unkeys in the same
 * order as a user call.
 */
#include "vesk/internal/device/drivers/okt/okt.hpp"

#include <chrono>
#include <thread>

#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/commands/fields/cw.hpp"
#include "vesk/internal/device/commands/fields/saturate.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/commands/fields/start_params.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/okt_sensors_header.hpp"

namespace vesk::device::drivers::okt {

namespace {

using commands::fields::Int32Field;
using commands::fields::OktCalibrationCoeff;
using commands::fields::OktStartParams;
using commands::fields::SaturateFloat;
using commands::fields::Uint32Field;
using commands::fields::Uint64Field;

enum Cmd : uint16_t {
  kStart = 1,
  kPreamp = 4,
  kTxEnable = 5,
  kExtCtrl = 6,
  kFrequency = 7,
  kTxFrequency = 8,
  kCalibration = 12,
  kTxPower = 15,
  kStreamOn = 16,
  kStreamOn2 = 17,
  kDeviceInfo = 18,
  kExtRef = 21,
  kCwParams = 22,
  kPaKey = 26,
  kCwSigns = 36,
  kCwExt = 38,
};

constexpr auto kKeyPause = std::chrono::milliseconds(5);

// Built on the first call and kept, so the constructor and ConstructOkt work from the same object.
const plain::Model& oktModel() {
  static const plain::Model model{
      .name = "Okt",
      .prefix = "okt",
      .product = 0xFF03,
      .withCrc = true,
      .rates = {48000, 96000, 192000, 384000},
      .caps = &oktCapabilities(),
      .settings = oktSettingCommands(),
      .preampCmd = kPreamp,
      .extCtrlCmd = kExtCtrl,
      .frequencyCmd = kFrequency,
      .extRefCmd = kExtRef,
      .paKeyCmd = kPaKey,
      .streamOnCmds = {kStreamOn, kStreamOn2},
      .txStreamCmd = 0xFFFD,
      .sensors = []() -> std::unique_ptr<udpCommands::SensorsHeader> {
        return std::make_unique<udpCommands::OktSensors>();
      },
  };
  return model;
}

// Tenths of Hz on the wire, the fraction cut off; NaN and negative give 0.
Uint64Field tenths(double tenthsOfHz) { return Uint64Field(SaturateFloat<uint64_t>(tenthsOfHz)); }

}  // namespace

Okt::Okt(std::shared_ptr<plain::CommandSender> client, const common::Context& loopParent)
    : PlainDriver(oktModel(), std::move(client), loopParent) {
  setPreampCoeffs();
  setDeviceInfo();
}

OktPreampCoeffs preampCoeffsOkt(std::span<const uint8_t> payload) {
  OktCalibrationCoeff page;
  if (!payload.empty()) {
    // The record is read from the front; bytes past it are ignored.
    auto ok = page.SetBytes(payload.first(std::min(payload.size(), size_t{page.kSize})));
    // Only these two values feed the coefficients. NaN has to be caught here: it is not equal to
    // 0, so it would pass the test for defaults below.
    if (ok) ok = commands::fields::CheckCorrectionsDb(std::span(page.Preamp).first(2), "Preamp");
    if (!ok) {
      logs::Errorf("Okt:setPreampCoeffs:read calibration: %v", ok.error());
      // Back to an empty record, so that a refused one also ends in the defaults below.
      page = OktCalibrationCoeff{};
    }
  }
  const double p0 = page.Preamp[0];
  const double p1 = page.Preamp[1];
  if (p0 == 0 || p1 == 0) {
    logs::Debugf("Set default preamp values");
    return OktPreampCoeffs{{20, 10, 1, -10}};
  }
  // Preamp[0] shifts the first three steps and Preamp[1] stands alone as the fourth: 3.5 and -12
  // give 23.5, 13.5, 3.5 and -12.
  return OktPreampCoeffs{{20 + p0, 10 + p0, p0, p1}};
}

void Okt::setPreampCoeffs() {
  const auto answer = ask(kCalibration);
  const OktPreampCoeffs coeffs =
      preampCoeffsOkt(answer ? plain::payloadOf(*answer) : std::span<const uint8_t>());
  // Locked only after the answer is in, so mu_ is not held during the wait.
  std::lock_guard lock(mu_);
  preampCoeffs_ = coeffs;
}

void Okt::setDeviceInfo() {
  const auto answer = ask(kDeviceInfo);
  if (!answer) return;
  const auto payload = plain::payloadOf(*answer);
  commands::fields::OktDeviceInfo info;
  // The size must match exactly, unlike the calibration record, which may be longer. Decoding into
  // a local keeps a failed read out of info_.
  if (payload.size() != info.kSize || !info.SetBytes(payload)) return;
  std::lock_guard lock(mu_);
  info_ = info;
}

std::string Okt::DeviceInfo() {
  std::lock_guard lock(mu_);
  return info_.Json();
}

std::pair<double, int32_t> Okt::preamp(const Lock&) {
  return {preampCoeffs_.Coeffs[static_cast<size_t>(params_.preampIndex)], params_.preampIndex};
}

// The rate goes out as its id, not in Hz: two receivers at 192000 Hz give the bytes 2 and 2.
Datagram Okt::startFrame(const Lock&) {
  OktStartParams start;
  start.Receivers = static_cast<uint8_t>(params_.receivers);
  start.SampleRate = static_cast<uint8_t>(params_.sampleRateId);
  start.TimeOuts.fill(255);
  return frame(kStart, 0, start);
}

void Okt::beforeStop(const Lock& held) {
  if (!params_.txEnable) return;
  // Cleared so that a second stop sends no unkeying frames.
  params_.txEnable = false;
  setTxEnable(held, false);
}

void Okt::SetTxFrequency(double tenthsOfHz) {
  std::lock_guard lock(mu_);
  // NaN never equals the stored value, so each NaN is sent again, as 0.
  if (tenthsOfHz == params_.txFrequency) return;
  params_.txFrequency = tenthsOfHz;
  if (params_.started) send(kTxFrequency, tenths(tenthsOfHz));
}

void Okt::SetTxPower(uint32_t level) {
  std::lock_guard lock(mu_);
  if (level == params_.txPower) return;
  params_.txPower = level;
  if (params_.started) send(kTxPower, Uint32Field(level));
}

double Okt::TxFrequency() {
  std::lock_guard lock(mu_);
  return params_.txFrequency / 10;
}

uint32_t Okt::TxPower() {
  std::lock_guard lock(mu_);
  return params_.txPower;
}

void Okt::SetTxEnable(bool on) {
  Lock held(mu_);
  // A request while stopped is dropped, not remembered; the caller must key again after Start.
  if (!params_.started || on == params_.txEnable) return;
  params_.txEnable = on;
  setTxEnable(held, on);
}

// Keying sends power and frequency again, because unkeying left the radio at power 0 and values
// set while stopped were only stored. params_.txPower keeps the user's level throughout. Callers
// hold mu_, also during the pause.
void Okt::setTxEnable(const Lock&, bool on) {
  if (on) {
    send(kTxPower, Uint32Field(params_.txPower));
    send(kTxFrequency, tenths(params_.txFrequency));
  } else {
    send(kTxPower, Uint32Field(0));
  }
  // The radio needs the drive settled before the transmitter switches.
  std::this_thread::sleep_for(kKeyPause);
  send(kTxEnable, Uint32Field(on ? 1 : 0));
}

void Okt::AddSigns(const client::user::dataHandler::CwSigns& signs) { send(kCwSigns, signs); }

void Okt::SetCwExt(const client::user::dataHandler::CwExt& ext) { send(kCwExt, ext); }

void Okt::SetCwParams(const client::user::dataHandler::SdrContinuosWave& params) {
  send(kCwParams, params);
}

void Okt::Close() {
  // Must come first: it queues the unkeying and stop frames, which still need the link.
  Stop();
  closeLink();
}

common::Result<Constructed<Okt>> ConstructOkt(const common::Context& ctx,
                                              device::outbox::Outbox& outbox,
                                              const DeviceInfo& device) {
  // Not the run's context: the frames of Close must still reach the radio after a signal.
  return plain::construct<Okt>(ctx, outbox, device, oktModel(), common::Context::Background());
}

}  // namespace vesk::device::drivers::okt
