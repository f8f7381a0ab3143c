#pragma once
// The PirelDDC30 receiver (product 0xFF12) over the session link: up to four receivers, the
// bandscope, a two-step attenuator, the low-pass filter, one external control byte and the
// external reference. Like the Fw93 family it stores every setting and sends it only while
// streaming; each start re-opens the session and replays the stored state before the start
// command, so a refused start leaves nothing half-set that the next start would not resend.
// Threads: as the session driver it builds on; the one lock guards its record too.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "vesk/internal/device/commands/fields/device_info.hpp"
#include "vesk/internal/device/drivers/constructed.hpp"
#include "vesk/internal/device/drivers/session/session.hpp"
#include "vesk/internal/device/drivers/transport.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"

namespace vesk::device::drivers::pirelDDC30 {

namespace fields = commands::fields;

inline constexpr uint16_t kMinFirmware = 22;

// The gain corrections in dB of the factory page; all 0 without a valid page.
struct PreampCoeffsDDC {
  double Frequency = 0;
  double AttMinus20 = 0;
  double Att0 = 0;
};

// The coefficients of the calibration answer: the page as CalibrationPageDDC30 reads it, refused
// also when Preamp[0] or Preamp[1] is no gain correction.
common::Result<PreampCoeffsDDC> preampCoeffsDDC30(std::span<const uint8_t> answer);

class PirelDDC30 final : public session::SessionDriver {
 public:
  ~PirelDDC30() override { endTasks(); }

  double CurrentPreampCoeff() override;
  std::string DeviceInfo() override;
  void SetAntennaSwitchRx(const std::string&, const std::string&) override {}
  void SetAntennaSwitchTx(const std::string&, const std::string&) override {}
  void SetLowNoiseAmplifier(bool) override {}
  void SetPAKey(uint8_t) override {}
  void SetPreamp(double db) override;
  void SetTxFrequency(double) override {}
  void SetTxPower(uint32_t) override {}

  // TxSwitcher: a receiver has no transmitter to key.
  void SetTxEnable(bool) override {}

 private:
  friend common::Result<Constructed<PirelDDC30>> ConstructPirelDDC30(const common::Context&,
                                                                     device::outbox::Outbox&,
                                                                     const drivers::DeviceInfo&);
  explicit PirelDDC30(SessionTransport transport);

  common::Status readRadio(const Lock& held) override;
  void beforeStartCommand(const Lock& held) override;
  void setPreampCoeffs();
  void setPreamp();

  PreampCoeffsDDC preampCoeffs_;
  fields::DeviceInfo info_;
};

// The session link, the passport (firmware 22 or newer), the calibration page, the stream graph
// and the telemetry. Errors read "ddc30: %w".
common::Result<Constructed<PirelDDC30>> ConstructPirelDDC30(const common::Context& ctx,
                                                            device::outbox::Outbox& outbox,
                                                            const DeviceInfo& device);

}  // namespace vesk::device::drivers::pirelDDC30
