/*
 * Adapts the shared session driver to one receiver model: a table of command codes and limits goes
 * to the base class, and the overrides here supply what differs. Construction opens the transport,
 * connects, and only then builds the streams; connecting reads the passport and the calibration
 * page. Setters store into params_ under mu_ and send only while started, and beforeStartCommand
 * replays that record at each start.
 */
#include "vesk/internal/device/drivers/pirelDDC30/pirel_ddc30.hpp"

#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/internal/device/drivers/capabilities.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::device::drivers::pirelDDC30 {

namespace {

using common::Errorf;
using common::Fail;
using fields::BoolField;
using fields::Uint8Field;
using udpCommands::EmptyField;

// kFrequency and kExtCtrl are handed to the session driver through the model; the other three are
// sent directly from here.
enum Cmd : uint16_t {
  kFrequency = 2,
  kPreamp = 3,
  kExtCtrl = 4,
  kExtRef = 6,
  kCalibration = 14,
};

constexpr uint16_t kTxStream = 0xFFFD;

session::Model ddc30Model() {
  session::Model m;
  m.product = 0xFF12;
  m.name = "PirelDDC30";
  m.receiversPrefix = "ddc 3.0";
  m.caps = &ddc30Capabilities();
  m.settings = ddc30SettingCommands();
  m.frequencyCmd = kFrequency;
  m.frequency = fields::NewFreqDDC30;
  m.extCtrlCmd = kExtCtrl;
  m.refused = "device did not start the stream";
  return m;
}

}  // namespace

common::Result<Constructed<PirelDDC30>> ConstructPirelDDC30(const common::Context& ctx,
                                                            device::outbox::Outbox& outbox,
                                                            const DeviceInfo& device) {
  auto transport = openUDPSession(device, communication::ddc30SessionConfig(), false);
  if (!transport) return Fail(Errorf("ddc30: %w", transport.error()));
  // The constructor is private and open only to this friend, so make_shared could not call it.
  std::shared_ptr<PirelDDC30> driver(new PirelDDC30(std::move(*transport)));
  if (auto connected = driver->connect(ctx); !connected) {
    return Fail(Errorf("ddc30: %w", connected.error()));
  }
  Constructed<PirelDDC30> out;
  out.streams =
      driver
          ->buildStreams(
              outbox,
              {std::make_unique<udpCommands::Sensors>(), udpCommands::kSensorsCmdId, kTxStream, {}})
          .storage;
  // Moved last, because buildStreams above is still called through this pointer.
  out.driver = std::move(driver);
  return out;
}

PirelDDC30::PirelDDC30(SessionTransport transport)
    : SessionDriver(ddc30Model(), std::move(transport)) {
  // Index 1 selects Att0, so a new driver starts with the attenuator out.
  params_.preampIndex = 1;
  params_.lpfState = 1;
}

common::Status PirelDDC30::readRadio(const Lock&) {
  fields::DeviceInfoDDC30 passport;
  if (auto read = readPassport(0, passport); !read) return read;
  // Checked before the calibration exchange, so firmware 21 fails the construction without asking
  // for the page.
  if (auto fresh = checkFirmware(passport.Words16[2], kMinFirmware); !fresh) return fresh;
  info_ = passport.DeviceInfo();
  setPreampCoeffs();
  return common::Ok();
}

common::Result<PreampCoeffsDDC> preampCoeffsDDC30(std::span<const uint8_t> answer) {
  fields::CalibrationCoeffDDC page;
  auto read = fields::CalibrationPageDDC30(answer, &page);
  // Only the two entries copied below are checked; an unreadable page skips this and keeps its own
  // error.
  if (read) read = fields::CheckCorrectionsDb(std::span(page.Preamp).first(2), "Preamp");
  if (!read) return common::Fail(read.error());
  return PreampCoeffsDDC{page.Frequency, page.Preamp[0], page.Preamp[1]};
}

// A missing or bad page only logs: the construction goes on and both coefficients stay 0, since
// they are assigned together after every check.
void PirelDDC30::setPreampCoeffs() {
  auto answer = exchange(kCalibration, 0, EmptyField{});
  if (!answer) {
    logs::Warnf("PirelDDC30:setPreampCoeffs:no factory page");
    return;
  }
  auto coeffs = preampCoeffsDDC30(*answer);
  if (!coeffs) {
    logs::Warnf("PirelDDC30:setPreampCoeffs:factory page is blank or corrupt: %v", coeffs.error());
    return;
  }
  preampCoeffs_ = *coeffs;
}

// The whole stored state goes before the start command, so a refused start leaves nothing the
// next one would not send again.
void PirelDDC30::beforeStartCommand(const Lock& held) {
  // A refused or unanswered reference does not stop the start.
  if (!exchange(kExtRef, 0, BoolField(params_.extRef))) {
    logs::Warnf("PirelDDC30:setExtRef:device kept the internal reference");
  }
  setFrequencies(held);
  settings_.setBandscope(held);
  setPreamp();
  setLowPass(held);
  setExtCtrl();
}

void PirelDDC30::SetPreamp(double db) {
  std::lock_guard lock(mu_);
  // Any negative value selects the attenuator: -20 gives 0, while 0 or 10 gives 1.
  params_.preampIndex = db < 0 ? 0 : 1;
  if (params_.started) setPreamp();
}

// The caller holds mu_.
void PirelDDC30::setPreamp() {
  send(kPreamp, 0, Uint8Field(static_cast<uint8_t>(params_.preampIndex)));
}

// Follows the stored index, so it changes even while stopped.
double PirelDDC30::CurrentPreampCoeff() {
  std::lock_guard lock(mu_);
  return params_.preampIndex != 0 ? preampCoeffs_.Att0 : preampCoeffs_.AttMinus20;
}

std::string PirelDDC30::DeviceInfo() {
  std::lock_guard lock(mu_);
  return info_.Json();
}

}  // namespace vesk::device::drivers::pirelDDC30
