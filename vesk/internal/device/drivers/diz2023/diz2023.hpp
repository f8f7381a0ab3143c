#pragma once
// The receiver on the plain link (product 0xFF42, serial prefix QZR11): two receivers at rates
// from 39062.5 Hz, a bandscope, a receive antenna choice, and a preamp whose code also tells the
// radio whether receiver 0 is at 80 MHz or above. Its frames carry no CRC; its transmit
// operations do nothing. One command loop runs from before the first read at construction to
// the end of the run, so the radio gets the frames in the order they were queued.
// Thread-safety: all public methods thread-safe.

#include <array>
#include <memory>

#include "vesk/internal/device/drivers/plain/plain.hpp"

namespace vesk::device::drivers::diz2023 {

// Gain corrections in dB per preamp index (0 = -20 dB ... 3 = +10 dB).
struct PreampCoeffs {
  std::array<double, 4> HF{};
  std::array<double, 4> VHF{};
  std::array<double, 4> VHFLNA{};
};

// The coefficients of a calibration answer's payload: the page's when it is whole, none of
// Preamp[0..10] is 0 and Preamp[0..11] are gain corrections (a page that holds another value is
// refused with a WARN line), else the factory defaults.
PreampCoeffs preampCoeffsDiz2023(std::span<const uint8_t> payload);

class DIZ2023 final : public plain::PlainDriver {
 public:
  // Runs the command loop on a child of loopParent and reads the calibration and the device
  // information.
  DIZ2023(std::shared_ptr<plain::CommandSender> client, const common::Context& loopParent);

  // While streaming asks the radio (up to three times); stopped: the zero record.
  std::string DeviceInfo() override;
  // Sent at once whatever the state.
  void SetAntennaSwitchRx(const std::string& band, const std::string& connector) override;
  void SetAntennaSwitchTx(const std::string&, const std::string&) override {}
  void SetTxFrequency(double) override {}
  void SetTxPower(uint32_t) override {}
  double TxFrequency() { return 0; }
  uint32_t TxPower() { return 0; }
  void SetTxEnable(bool) override {}

 private:
  std::pair<double, int32_t> preamp(const Lock& held) override;
  Datagram startFrame(const Lock& held) override;

  void setPreampCoeffs();
  void setAntennaSwitcher(const Lock& held);

  PreampCoeffs preampCoeffs_;  // guarded by mu_
};

// "diz2023: %w" when the link does not open.
common::Result<Constructed<DIZ2023>> ConstructDIZ2023(const common::Context& ctx,
                                                      device::outbox::Outbox& outbox,
                                                      const DeviceInfo& device);

}  // namespace vesk::device::drivers::diz2023
