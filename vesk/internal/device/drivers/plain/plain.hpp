#pragma once
// What the two radios on the plain link (Okt and DIZ2023) share: the link's opening with its one
// command loop, the stream set over the stream socket, and the settings both treat alike: the
// start that replays only the receiver frequencies and the bandscope, the stop, the lazily sent
// preamp, the external control bytes, the reference switch, the PA key, the sample-rate list.
// A model supplies its commands and the few steps that differ (start record, preamp code,
// what runs before the stop). Settings the start does not replay (low-pass state, external
// control bytes) that changed while stopped go out at the next start, before its start command.
// Thread-safety: all public methods thread-safe; one lock guards the stored state, frames are
// queued under it and written in that order by the command loop.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/user/dataHandler/driver.hpp"
#include "vesk/internal/device/communication/data_sender.hpp"
#include "vesk/internal/device/drivers/constructed.hpp"
#include "vesk/internal/device/drivers/params.hpp"
#include "vesk/internal/device/drivers/settings.hpp"
#include "vesk/internal/device/drivers/transport.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::device::drivers::plain {

using communication::CommandSender;

// A model's commands and constants.
struct Model {
  std::string_view name;    // of the log lines: "Okt", "DIZ2023"
  std::string_view prefix;  // of the errors: "okt", "diz2023"
  uint16_t product = 0;
  bool withCrc = false;       // the PA key goes without one on both models
  std::vector<double> rates;  // Hz; the index is the start record's rate code
  const Capabilities* caps = nullptr;
  SettingCommands settings;
  uint16_t preampCmd = 0;
  uint16_t extCtrlCmd = 0;
  uint16_t frequencyCmd = 0;
  uint16_t extRefCmd = 0;
  uint16_t paKeyCmd = 0;
  std::array<uint16_t, 2> streamOnCmds{};  // after the bandscope: the first with 1, then 170
  uint16_t txStreamCmd = 0;
  std::unique_ptr<udpCommands::SensorsHeader> (*sensors)() = nullptr;  // a fresh record
};

class PlainDriver : public client::user::dataHandler::Driver,
                    public streams::TxSwitcher,
                    protected DriverState {
 public:
  // Starts the command loop on a child of loopParent: it runs from before the first read until
  // that context ends, Close cancels it, or the driver is destroyed.
  PlainDriver(const Model& model, std::shared_ptr<CommandSender> client,
              const common::Context& loopParent);
  ~PlainDriver() override;

  device::drivers::Capabilities Capabilities() const override { return *model_.caps; }
  double CurrentPreampCoeff() override;
  double CurrentSampleRate() override;
  double Frequency(int i) override { return settings_.Frequency(i); }
  bool IsStarted() override { return started(); }
  std::vector<double> SampleRates() override { return model_.rates; }
  void SetBandscope(bool enabled, double frequency, uint8_t decimate) override;
  void SetExtCtrl(uint8_t rx, uint8_t tx) override;
  // Stores the choice, then stops, sends the reference and starts, each under the lock in
  // turn: streaming runs after every change.
  void SetExtRef(bool enabled) override;
  void SetFrequency(int i, double frequency) override;
  void SetLowNoiseAmplifier(bool enabled) override;
  void SetLowPassFilterState(int state) override;
  void SetPAKey(uint8_t value) override;
  void SetPreamp(double valueDb) override;
  common::Status SetReceivers(int n) override;
  // Only a rate of the model's list; another is logged and changes nothing.
  void SetSampleRate(double rate) override;
  void Start() override;
  void Stop() override;

  // Construction only: the model's stream set over the stream socket, with telemetry forwarded
  // to the user as "sensors", the acknowledger, the receivers (the first one carries the
  // switcher that keys this driver), the transmitter and the bandscope. The switcher's sensor
  // loop runs on a child of ctx until the driver goes.
  [[nodiscard]] std::shared_ptr<streams::Storage> buildStreams(
      const common::Context& ctx, device::outbox::Outbox& outbox,
      const std::shared_ptr<communication::DataListener>& listener);

 protected:
  // The correction in dB and the preamp code for the stored state.
  virtual std::pair<double, int32_t> preamp(const Lock& held) = 0;
  virtual Datagram startFrame(const Lock& held) = 0;
  // What Stop does first, while still started.
  virtual void beforeStop(const Lock&) {}

  template <typename F>
  Datagram frame(uint16_t cmd, uint32_t address, F payload) const {
    return CommandAtFrame(model_.product, cmd, address, std::move(payload), model_.withCrc);
  }
  template <typename F>
  void send(uint16_t cmd, F payload) {
    client_->SendCommand(frame(cmd, 0, std::move(payload)));
  }
  // The radio's answer frame to an empty request of cmd, none on a time-out.
  std::optional<Datagram> ask(uint16_t cmd);
  // The command loop's last frames reach the radio (bounded wait), then it ends and the
  // command socket closes.
  void closeLink();

  const Model& model_;
  const std::shared_ptr<CommandSender> client_;

 private:
  // The low-pass state and external control bytes the radio has; both are sent at once while
  // streaming, so they lag params_ only between a stop and the next start.
  uint32_t lpfAtRadio_ = 0;
  std::array<uint8_t, 2> extCtrlsAtRadio_{};

  common::CancelFunc stopLoop_;
  common::CancelFunc stopTelemetry_;
  std::jthread loop_;
  std::jthread telemetry_;
};

// Opens the plain link and connects its command socket: "<prefix>: %w" on failure.
common::Result<PlainLink> openLink(const Model& model, const DeviceInfo& device);

// The model's constructor: the link, then D (whose constructor runs the command loop on a
// child of loopParent and reads the radio), then the streams.
template <typename D>
common::Result<Constructed<D>> construct(const common::Context& ctx, device::outbox::Outbox& outbox,
                                         const DeviceInfo& device, const Model& model,
                                         const common::Context& loopParent) {
  auto link = openLink(model, device);
  if (!link) return common::Fail(link.error());
  Constructed<D> made;
  made.driver = std::make_shared<D>(link->sender, loopParent);
  made.streams = made.driver->buildStreams(ctx, outbox, link->listener);
  return made;
}

// The payload behind the 18-byte header of an answer.
std::span<const uint8_t> payloadOf(const Datagram& answer);

}  // namespace vesk::device::drivers::plain
