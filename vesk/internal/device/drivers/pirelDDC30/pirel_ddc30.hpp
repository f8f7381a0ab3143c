#pragma once
// The PirelDDC30 receiver (product 0xFF12) over the session link: up to four receivers, the
// bandscope, a two-step attenuator, the low-pass filter, one external control byte and the
// external reference. Like the Fw93 family it stores every setting and sends it only while
// streaming; each start re-opens the session and replays the stored state before the start
// command, so a refused start leaves nothing half-set that the next start would not resend.
// Threads: all public methods are thread-safe. One lock guards Params and the record; Start holds
// it across OpenSession and every exchange that waits for an answer. The session sender's and
// stream listeners' tasks run on a context of the driver's own until Close, so the stop record
// and the session close still reach the radio after the run's context has ended.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/client/user/dataHandler/driver.hpp"
#include "vesk/internal/device/commands/fields/device_info.hpp"
#include "vesk/internal/device/drivers/constructed.hpp"
#include "vesk/internal/device/drivers/params.hpp"
#include "vesk/internal/device/drivers/settings.hpp"
#include "vesk/internal/device/drivers/transport.hpp"
#include "vesk/internal/device/streams/switcher.hpp"

namespace vesk::device::drivers::pirelDDC30 {

namespace fields = commands::fields;

inline constexpr uint16_t kMinFirmware = 22;

// The gain corrections in dB of the factory page; all 0 without a valid page.
struct PreampCoeffsDDC {
  double Frequency = 0;
  double AttMinus20 = 0;
  double Att0 = 0;
};

class PirelDDC30 final : public dataHandler::Driver, public streams::TxSwitcher {
 public:
  ~PirelDDC30() override;
  PirelDDC30(const PirelDDC30&) = delete;
  PirelDDC30& operator=(const PirelDDC30&) = delete;

  // Driver.
  drivers::Capabilities Capabilities() const override;
  double CurrentPreampCoeff() override;
  double CurrentSampleRate() override;
  std::string DeviceInfo() override;
  double Frequency(int i) override;
  bool IsStarted() override;
  std::vector<double> SampleRates() override;
  void SetAntennaSwitchRx(const std::string&, const std::string&) override {}
  void SetAntennaSwitchTx(const std::string&, const std::string&) override {}
  void SetBandscope(bool enabled, double frequencyHz, uint8_t decimate) override;
  void SetExtCtrl(uint8_t rx, uint8_t tx) override;
  void SetExtRef(bool on) override;
  void SetFrequency(int receiver, double hz) override;
  void SetLowNoiseAmplifier(bool) override {}
  void SetLowPassFilterState(int mode) override;
  void SetPAKey(uint8_t) override {}
  void SetPreamp(double db) override;
  [[nodiscard]] common::Status SetReceivers(int n) override;
  void SetSampleRate(double rate) override;
  void SetTxFrequency(double) override {}
  void SetTxPower(uint32_t) override {}
  void Start() override;
  void Stop() override;

  // TxSwitcher: a receiver has no transmitter to key.
  void SetTxEnable(bool) override {}

  // Stops a streaming radio, closes the session and the sockets, and ends the link's tasks.
  // Once; later calls do nothing.
  void Close();

 private:
  friend common::Result<Constructed<PirelDDC30>> ConstructPirelDDC30(const common::Context&,
                                                                     client::Connection&,
                                                                     const drivers::DeviceInfo&);
  explicit PirelDDC30(sessionTransport transport);

  template <typename F>
  void send(uint16_t cmd, uint32_t address, F payload) {
    sendFrame(SessionFrame(kProduct, cmd, address, std::move(payload)));
  }
  // The payload of an acceptable answer; none otherwise.
  template <typename F>
  std::optional<std::vector<uint8_t>> exchange(uint16_t cmd, uint32_t address, F payload) {
    return exchangeFrame(SessionFrame(kProduct, cmd, address, std::move(payload)));
  }
  void sendFrame(Datagram frame);
  std::optional<std::vector<uint8_t>> exchangeFrame(Datagram frame);

  void endTasks();
  [[nodiscard]] common::Status open(const common::Context& ctx);
  [[nodiscard]] common::Status setDeviceInfo();
  void setPreampCoeffs();
  void start(const Lock& held);
  void stop(const Lock& held);
  void setFrequency(int i);
  void setPreamp();
  void setExtCtrl();

  static constexpr uint16_t kProduct = 0xFF12;

  sessionTransport transport_;
  common::Context ctx_;  // for the session opens of later starts
  std::mutex mu_;        // guards: every field below and params_
  Params params_;
  PreampCoeffsDDC preampCoeffs_;
  fields::DeviceInfo info_;
  bool closed_ = false;
  Settings settings_;

  common::CancelFunc cancelTasks_;
  std::jthread senderTask_;
  std::jthread sensorsTask_;
};

// The session link, the passport (firmware 22 or newer), the calibration page, the stream graph
// and the telemetry. Errors read "ddc30: %w".
[[nodiscard]] common::Result<Constructed<PirelDDC30>> ConstructPirelDDC30(
    const common::Context& ctx, client::Connection& conn, const DeviceInfo& device);

}  // namespace vesk::device::drivers::pirelDDC30
