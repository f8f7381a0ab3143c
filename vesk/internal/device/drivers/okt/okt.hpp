#pragma once
// The low-power transceiver on the plain link (product 0xFF03, serial prefix QZR03): two
// receivers, a transmitter keyed by the stream switcher, a bandscope, CW, and its telemetry on
// the stream socket. Every frame carries its CRC except the PA key's. The command loop runs on
// a context of the driver's own, so the frames of Close (stop, transmitter unkeyed) reach the
// radio also when the run ends on a signal.
// Thread-safety: all public methods thread-safe; the CW operations take no lock.

#include <array>
#include <memory>

#include "vesk/internal/device/commands/fields/device_info.hpp"
#include "vesk/internal/device/drivers/plain/plain.hpp"

namespace vesk::device::drivers::okt {

// Gain corrections in dB per preamp index (0 = -20 dB ... 3 = +10 dB).
struct OktPreampCoeffs {
  std::array<double, 4> Coeffs{};
};

// The coefficients of a calibration answer's payload: 20 + Preamp[0], 10 + Preamp[0], Preamp[0]
// and Preamp[1] of the record read from its front, else the factory defaults: for a record that
// does not decode or holds a value that is no gain correction (each logged at ERROR), and for a
// Preamp[0] or Preamp[1] of 0.
OktPreampCoeffs preampCoeffsOkt(std::span<const uint8_t> payload);

class Okt final : public plain::PlainDriver, public client::user::dataHandler::CWDriver {
 public:
  // Runs the command loop and reads the calibration and the device information.
  Okt(std::shared_ptr<plain::CommandSender> client, const common::Context& loopParent);

  std::string DeviceInfo() override;
  void SetAntennaSwitchRx(const std::string&, const std::string&) override {}
  void SetAntennaSwitchTx(const std::string&, const std::string&) override {}
  // Tenths of Hz.
  void SetTxFrequency(double tenthsOfHz) override;
  void SetTxPower(uint32_t level) override;
  // Hz.
  double TxFrequency();
  uint32_t TxPower();

  // Keys the transmitter while streaming (drive, frequency, 5 ms, on) or unkeys it.
  void SetTxEnable(bool on) override;

  void AddSigns(const client::user::dataHandler::CwSigns& signs) override;
  void SetCwExt(const client::user::dataHandler::CwExt& ext) override;
  void SetCwParams(const client::user::dataHandler::SdrContinuosWave& params) override;

  // Stops (unkeying first), lets the queued frames reach the radio, ends the command loop and
  // closes the command socket.
  void Close();

 private:
  std::pair<double, int32_t> preamp(const Lock& held) override;
  Datagram startFrame(const Lock& held) override;
  void beforeStop(const Lock& held) override;

  void setPreampCoeffs();
  void setDeviceInfo();
  void setTxEnable(const Lock& held, bool on);

  OktPreampCoeffs preampCoeffs_;          // guarded by mu_
  commands::fields::OktDeviceInfo info_;  // guarded by mu_
};

// "okt: %w" when the link does not open.
common::Result<Constructed<Okt>> ConstructOkt(const common::Context& ctx,
                                              device::outbox::Outbox& outbox,
                                              const DeviceInfo& device);

}  // namespace vesk::device::drivers::okt
