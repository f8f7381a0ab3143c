/*
 * Supplies the model-specific parts of a plain-link driver: command codes, start frame, preamp
 * code and receive antenna choice. Construction asks for the calibration page first and the device
 * information second, and goes on without an answer to either. The coefficients pass through
 * preampCoeffsDiz2023 into preampCoeffs_, where preamp later picks one by frequency and index.
 * Methods that take a Lock expect the caller to hold mu_ already.
 */
#include "vesk/internal/device/drivers/diz2023/diz2023.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/commands/fields/device_info.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/commands/fields/start_params.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::drivers::diz2023 {

namespace {

using commands::fields::CalibrationCoeff;
using commands::fields::StartParams;
using commands::fields::Uint32Field;

enum Cmd : uint16_t {
  kStart = 1,
  kPreamp = 5,
  kExtCtrl = 7,
  kFrequency = 8,
  kCalibration = 14,
  kAntennaPair = 21,
  kStreamOn = 24,
  kStreamOn2 = 25,
  kDeviceInfo = 26,
  kExtRef = 29,
  kDirectInput = 30,
  kPaKey = 36,
};

constexpr double kVhfHz = 80'000'000;
constexpr int32_t kVhfCode = 0x80;
constexpr int kAdc = 3;
constexpr size_t kDeviceInfoFrame = 18 + commands::fields::DeviceInfo::kSize;
constexpr int kDeviceInfoTries = 3;

const plain::Model& dizModel() {
  static const plain::Model model{
      .name = "DIZ2023",
      .prefix = "diz2023",
      .product = 0xFF42,
      .withCrc = false,
      .rates = {39062.5, 78125, 156250, 312500},
      .caps = &diz2023Capabilities(),
      .settings = diz2023SettingCommands(),
      .preampCmd = kPreamp,
      .extCtrlCmd = kExtCtrl,
      .frequencyCmd = kFrequency,
      .extRefCmd = kExtRef,
      .paKeyCmd = kPaKey,
      .streamOnCmds = {kStreamOn, kStreamOn2},
      .txStreamCmd = 0,
      .sensors = []() -> std::unique_ptr<udpCommands::SensorsHeader> {
        return std::make_unique<udpCommands::Sensors>();
      },
  };
  return model;
}

// The radio's code for a receive and transmit antenna pair (ids 1 = HF2, 2 = HF3).
uint32_t pairCode(int rx, int tx) {
  if (rx == 1 && tx == 1) return 1;
  if (rx == 2 && tx == 1) return 3;
  if (rx == 1 && tx == 2) return 2;
  return 0;
}

}  // namespace

DIZ2023::DIZ2023(std::shared_ptr<plain::CommandSender> client, const common::Context& loopParent)
    : PlainDriver(dizModel(), std::move(client), loopParent) {
  setPreampCoeffs();
  if (auto answer = ask(kDeviceInfo)) {
    // Logs a payload of the wrong size; the record itself is asked for again when wanted.
    commands::fields::DeviceInfo info;
    (void)info.SetBytes(plain::payloadOf(*answer));
  }
}

PreampCoeffs preampCoeffsDiz2023(std::span<const uint8_t> payload) {
  CalibrationCoeff page;
  // The size test must come first, because taking more elements than a span holds is undefined.
  // Extra bytes after the page are ignored.
  if (payload.size() >= page.kSize && page.SetBytes(payload.first(page.kSize)) &&
      std::none_of(page.Preamp.begin(), page.Preamp.begin() + 11,
                   [](double v) { return v == 0; })) {
    const auto usable =
        commands::fields::CheckCorrectionsDb(std::span(page.Preamp).first(12), "Preamp");
    if (usable) {
      PreampCoeffs c;
      for (size_t j = 0; j < 4; ++j) {
        c.HF[j] = page.Preamp[j];
        c.VHF[j] = page.Preamp[4 + j];
        // The page gives the LNA figure relative to the VHF one, so the two are added: -20 and 5
        // give -15. The sum can therefore reach twice the limit checked above.
        c.VHFLNA[j] = page.Preamp[8 + j] + page.Preamp[4 + j];
      }
      return c;
    }
    logs::Warnf("DIZ2023:setPreampCoeffs:factory page is blank or corrupt: %v", usable.error());
  }
  logs::Debugf("Set default preamp values");
  return PreampCoeffs{{30, 20, 15, 1}, {35, 22, 18, 5}, {-21, -21, -25, -25}};
}

void DIZ2023::setPreampCoeffs() {
  const auto answer = ask(kCalibration);
  // No answer becomes an empty payload, which fails the size test and yields the defaults.
  const PreampCoeffs coeffs =
      preampCoeffsDiz2023(answer ? plain::payloadOf(*answer) : std::span<const uint8_t>());
  std::lock_guard lock(mu_);
  preampCoeffs_ = coeffs;
}

// The index must be 0..3, since the array access is unchecked. With the default coefficients,
// index 2 at 7 MHz gives 15 dB and code 2; at 100 MHz it gives -25 dB and code 2 + 128 = 130.
// Exactly 80 MHz takes the second path.
std::pair<double, int32_t> DIZ2023::preamp(const Lock&) {
  const auto index = static_cast<size_t>(params_.preampIndex);
  if (params_.rxFrequency[0] < kVhfHz) return {preampCoeffs_.HF[index], params_.preampIndex};
  return {preampCoeffs_.VHFLNA[index], params_.preampIndex + kVhfCode};
}

Datagram DIZ2023::startFrame(const Lock&) {
  StartParams start;
  start.TimeOuts.fill(20);
  start.Receivers = static_cast<uint16_t>(params_.receivers);
  const auto rate = static_cast<uint16_t>(params_.sampleRateId);
  // Both receivers get the same rate, sent as its id rather than in Hz.
  start.RxDecimation = {rate, rate, 0, 0};
  return frame(kStart, 0, start);
}

std::string DIZ2023::DeviceInfo() {
  Lock held(mu_);
  commands::fields::DeviceInfo info;
  if (!params_.started) return info.Json();
  std::optional<Datagram> answer;
  // A missing answer or one of another length is asked for again while mu_ stays held; after the
  // last try the latest answer is used if its payload holds a whole record.
  for (int i = 0; i < kDeviceInfoTries; ++i) {
    answer = ask(kDeviceInfo);
    if (answer && answer->size() == kDeviceInfoFrame) break;
  }
  if (answer) {
    const auto payload = plain::payloadOf(*answer);
    if (payload.size() >= info.kSize) (void)info.SetBytes(payload.first(info.kSize));
  }
  return info.Json();
}

void DIZ2023::SetAntennaSwitchRx(const std::string& band, const std::string& connector) {
  Lock held(mu_);
  // Case and outer spaces do not matter: " hf " with "hf3" selects id 2. An unknown name leaves
  // the id as it was, and the current choice is still sent.
  const std::string b = common::AsciiUpper(common::Trim(band));
  const std::string name = common::AsciiUpper(common::Trim(connector));
  if (b == "HF") {
    if (name == "ADC") params_.antennaRxId = kAdc;
    if (name == "HF2") params_.antennaRxId = 1;
    if (name == "HF3") params_.antennaRxId = 2;
  } else if (b == "VHF") {
    if (name == "ADC") params_.antennaRxId = kAdc;
    if (name == "VHF1") params_.antennaRxId = 0;
  } else {
    logs::Errorf("invalid connector: %s", connector);
  }
  setAntennaSwitcher(held);
}

void DIZ2023::setAntennaSwitcher(const Lock&) {
  // Bit 0 is receive and bit 1 transmit: receive alone on the ADC gives 1, both give 3. The word
  // is sent even when 0, so the radio learns that the ADC is no longer chosen.
  const uint32_t direct =
      (params_.antennaRxId == kAdc ? 1u : 0u) | (params_.antennaTxId == kAdc ? 2u : 0u);
  send(kDirectInput, Uint32Field(direct));
  // pairCode has no code for the ADC, so no pair is sent while either side uses it.
  if (params_.antennaRxId == kAdc || params_.antennaTxId == kAdc) return;
  // VHF1 and HF2 share the radio's first input.
  if (params_.antennaRxId == 0) params_.antennaRxId = 1;
  if (params_.antennaTxId == 0) params_.antennaTxId = 1;
  send(kAntennaPair, Uint32Field(pairCode(params_.antennaRxId, params_.antennaTxId)));
}

common::Result<Constructed<DIZ2023>> ConstructDIZ2023(const common::Context& ctx,
                                                      device::outbox::Outbox& outbox,
                                                      const DeviceInfo& device) {
  return plain::construct<DIZ2023>(ctx, outbox, device, dizModel(), ctx);
}

}  // namespace vesk::device::drivers::diz2023
