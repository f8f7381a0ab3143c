#pragma once
// What the radios on the session link (the Fw93 family and PirelDDC30) share: the link's tasks
// on a context of the driver's own and their end, the opening (the session, then the model's
// reads of the radio), the start (the session opened again, the model's steps around the start
// command with the host's ports), the stop, the close, the sample-rate list, the receiver
// frequencies, the external control bytes, the reference switch (a stop and a start while
// streaming), the bandscope, the low-pass rule, the receiver count and the stream graph with
// its telemetry. A model supplies its commands and the steps that differ.
// Threads: all public methods are thread-safe. One lock guards Params and the models' records;
// Start holds it across OpenSession and every exchange that waits for an answer, so commands
// of one driver never interleave. The session sender's and stream listeners' tasks run on a
// context of the driver's own until Close, so the stop record and the session close still
// reach the radio after the run's context has ended. A radio that stops answering the session
// (gone, or restarted and so deaf to the session's keys) is a fatal device error: reopening it
// behind the user's back would leave every setting of the run unsent, so the run ends as with
// any device that died.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "vesk/internal/client/user/dataHandler/driver.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/drivers/fault.hpp"
#include "vesk/internal/device/drivers/params.hpp"
#include "vesk/internal/device/drivers/settings.hpp"
#include "vesk/internal/device/drivers/transport.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/device/streams/transmit/tx.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/field.hpp"
#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::device::sensors {
class SensorsReader;
}  // namespace vesk::device::sensors

namespace vesk::device::drivers::session {

namespace fields = commands::fields;

// The command that starts and stops the streams, and the one that reads the passport.
inline constexpr uint16_t kStartCmd = 1;
inline constexpr uint16_t kInfoCmd = 26;

// A model's commands and texts.
struct Model {
  uint16_t product = 0;
  std::string_view name;             // of log lines: "ZarnFw93", "PirelDDC30"
  std::string_view receiversPrefix;  // of the SetReceivers error: "zarn fw93", "ddc 3.0"
  const Capabilities* caps = nullptr;
  SettingCommands settings;
  uint16_t frequencyCmd = 0;
  fields::Uint64Field (*frequency)(double hz) = nullptr;  // the receiver frequency's field
  uint16_t extCtrlCmd = 0;
  bool txCtrl = false;         // the transmit control byte is sent; else it goes as 0
  bool audioOnRxPort = false;  // the start record names the receive port as the audio port
  std::string_view refused;    // logged after a refused start command
};

// The telemetry and the transmitter of a model's stream graph.
struct StreamModel {
  std::unique_ptr<udpCommands::SensorsHeader> record;
  uint16_t sensorsCmd = 0;
  uint16_t txStream = 0;
  std::vector<streams::transmit::TxOption> txOptions;
};

struct Streams {
  std::shared_ptr<streams::Storage> storage;
  std::shared_ptr<sensors::SensorsReader> sensors;
};

class SessionDriver : public client::user::dataHandler::Driver,
                      public streams::TxSwitcher,
                      protected DriverState {
 public:
  ~SessionDriver() override;
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  drivers::Capabilities Capabilities() const override { return *model_.caps; }
  double CurrentSampleRate() override;
  double Frequency(int i) override { return settings_.Frequency(i); }
  bool IsStarted() override { return started(); }
  std::vector<double> SampleRates() override;
  void SetBandscope(bool enabled, double frequencyHz, uint8_t decimate) override;
  void SetExtCtrl(uint8_t rx, uint8_t tx) override;
  // Unchanged: nothing. While streaming: a stop, then the start that sends the new choice.
  void SetExtRef(bool on) override;
  void SetFrequency(int receiver, double hz) override;
  void SetLowPassFilterState(int mode) override;
  common::Status SetReceivers(int n) override;
  // Only a rate of the list; another is logged and changes nothing.
  void SetSampleRate(double rate) override;
  void Start() override;
  void Stop() override;

  // Stops a streaming radio, closes the session and the sockets, and ends the link's tasks.
  // Once; later calls do nothing.
  void Close();
  // Ends when the radio was lost: "<model>: session sender: device stopped answering: ...".
  const std::shared_ptr<DeviceFault>& Fault() const { return fault_; }

  // Construction only. Starts the link's tasks on a context of the driver's own (answers reach
  // the driver only through the sender's task, so it runs before the first exchange), then
  // opens the radio: the session ("session: %w"), then the model's reads, whose error closes
  // the session again. On failure the link is closed and the tasks are joined.
  common::Status connect(const common::Context& ctx);
  // Construction only: the telemetry forwarded to the user as "sensors", the switcher over it
  // (its task ends with ctx or Close), the acknowledger, the receivers (the first one carries
  // the switcher), the transmitter (on the transmit socket, or the receive socket where the
  // model has none) and the bandscope.
  Streams buildStreams(device::outbox::Outbox& outbox, StreamModel model);
  // Construction only: a listener's task on the run's context, ended by Close.
  void runListener(std::function<void(const common::Context&)> task);

 protected:
  SessionDriver(Model model, SessionTransport transport);

  // Model steps, called with the lock held. The reads of the radio after the session opened at
  // construction; an error fails the construction.
  virtual common::Status readRadio(const Lock& held) = 0;
  // Between the session's opening and the start command.
  virtual void beforeStartCommand(const Lock& held) = 0;
  // After the radio accepted the start command.
  virtual void afterStartCommand(const Lock&) {}
  // The first step of every stop, streaming or not.
  virtual void beforeStop(const Lock&) {}

  // Every device command of the driver: a request of the model's product with its CRC.
  template <typename F>
  Datagram command(uint16_t cmd, uint32_t address, F payload) const {
    return SessionFrame(model_.product, cmd, address, std::move(payload));
  }
  // Queued without waiting.
  template <typename F>
  void send(uint16_t cmd, uint32_t address, F payload) {
    sendFrame(command(cmd, address, std::move(payload)));
  }
  // The payload of an acceptable answer (a header and a status of 0 or more); none otherwise.
  template <typename F>
  std::optional<std::vector<uint8_t>> exchange(uint16_t cmd, uint32_t address, F payload) {
    return exchangeFrame(command(cmd, address, std::move(payload)));
  }
  void sendFrame(Datagram frame);
  std::optional<std::vector<uint8_t>> exchangeFrame(Datagram frame);

  // Reads the passport of command 26 at address into passport: "read passport: no answer" or
  // "read passport: %w" around the record's error.
  template <typename P>
  common::Status readPassport(uint32_t address, P& passport) {
    auto answer = exchange(kInfoCmd, address, udpCommands::EmptyField{});
    if (!answer) return common::Fail("read passport: no answer");
    if (auto read = passport.SetBytes(*answer); !read) {
      return common::Fail(common::Errorf("read passport: %w", read.error()));
    }
    return common::Ok();
  }
  // "firmware %d is older than %d, update the device firmware" below minimum.
  static common::Status checkFirmware(uint16_t firmware, uint16_t minimum);

  // The stored frequency of each active receiver, receiver i's alone, the low-pass state and
  // the external control bytes.
  void setFrequencies(const Lock& held);
  void setFrequency(int i);
  void setLowPass(const Lock& held);
  void setExtCtrl();

  // Closes the sockets and joins the tasks; again later does nothing more. A model's destructor
  // calls it first, so that no task (the RX/TX switcher keys the driver) calls into a model
  // part that is already gone.
  void endTasks();

  const Model model_;

 private:
  common::Status open(const common::Context& ctx);
  void start(const Lock& held);
  void stop(const Lock& held);

  SessionTransport transport_;
  const std::shared_ptr<DeviceFault> fault_ = std::make_shared<DeviceFault>();
  common::Context::Registration onLost_;
  // Under the driver lock (DriverState's).
  common::Context ctx_;  // for the session opens of later starts
  bool closed_ = false;

  common::Context tasksCtx_;   // until Close
  common::Context listenCtx_;  // until the run's end or Close
  common::CancelFunc cancelTasks_;
  std::vector<std::jthread> tasks_;  // joined in the order started
};

}  // namespace vesk::device::drivers::session
