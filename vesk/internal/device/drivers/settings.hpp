#pragma once
// The settings every network radio treats alike and carries in its own command: the bandscope
// (enable, centre, decimation), the switchable low-pass filter with its automatic rule (on while
// more than one receiver or the bandscope is in use), the receiver count with its restart, and
// the read-back of receiver frequencies. The model driver supplies its lock, its Params, its
// frames and the way it queues them; the rules here are the one copy all six models run.
// DriverState is where a model driver keeps them: the lock, the Params and the Settings, with the
// calls that need nothing else.
// Thread-safety: the public setters take the driver lock themselves; the lower-case steps
// expect it held and take the lock as proof. Frames are only queued, never awaited.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "vesk/internal/device/commands/command.hpp"
#include "vesk/internal/device/drivers/capabilities.hpp"
#include "vesk/internal/device/drivers/params.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::drivers {

using Datagram = std::vector<uint8_t>;
// guards: nothing of its own: a hold of the model driver's lock, which a step that needs it
// takes as proof that its caller holds it
using Lock = std::unique_lock<std::mutex>;
// Queues one whole device frame for the radio without waiting for an answer.
using SendFrame = std::function<void(Datagram)>;

// A request of the session radios with its CRC.
template <typename F>
Datagram SessionFrame(uint16_t product, uint16_t cmd, uint32_t address, F payload) {
  auto c = commands::NewRequestTavr2(cmd, product, address, std::move(payload));
  auto bytes = commands::CalcCrcBytes(&c);
  return Datagram(bytes.begin(), bytes.end());
}

// A command of the plain-link radios (status 1), with or without its CRC.
template <typename F>
Datagram CommandAtFrame(uint16_t product, uint16_t cmd, uint32_t address, F payload, bool withCrc) {
  auto c = commands::NewCommandAt(cmd, product, address, std::move(payload));
  auto bytes = withCrc ? commands::CalcCrcBytes(&c) : c.Bytes();
  return Datagram(bytes.begin(), bytes.end());
}

// How one model carries the bandscope and the low-pass state, both at address 0.
struct SettingCommands {
  enum class Framing { Session, CommandAt, CommandAtNoCrc };
  uint16_t product = 0;
  Framing framing = Framing::Session;
  uint16_t bandscopeCmd = 0;
  bool legacyBandscope = false;  // the 12-byte layout instead of the 11-byte one
  uint16_t lowPassCmd = 0;
  bool lowPassWord = false;  // a u32 instead of one byte
};

// ZarnFw93, BrekFw93 and Vek1Fw93, each with its product code.
SettingCommands fw93SettingCommands(uint16_t product);
SettingCommands ddc30SettingCommands();
SettingCommands oktSettingCommands();
SettingCommands diz2023SettingCommands();

Datagram BandscopeFrame(const SettingCommands& c, bool enabled, double frequencyHz,
                        uint8_t decimate);
Datagram LowPassFrame(const SettingCommands& c, uint32_t state);

// What SetReceivers needs of its model beyond the settings.
struct ReceiverModel {
  std::string_view prefix;  // of the error: "zarn fw93", "ddc 3.0", ...
  const Capabilities* caps = nullptr;
  // Each takes the driver lock itself, so they are called without it.
  std::function<double()> currentSampleRate;
  std::function<void()> stop;
  std::function<void()> start;
};

class Settings {
 public:
  // guards: nothing of its own: mu and params belong to the model driver, which guards the
  // rest of its record with the same lock; both must outlive this object.
  Settings(std::mutex& mu, Params& params, SettingCommands commands, SendFrame send);

  // Stores the view, applies the low-pass rule, and while streaming sends the bandscope (on
  // every call, changed or not).
  void SetBandscope(bool enabled, double frequencyHz, uint8_t decimate);
  void SetLowPassFilterState(int mode);
  // Checks n against the model's table at its current rate before taking the lock; stores it
  // and applies the low-pass rule under the lock; restarts a streaming radio whose count
  // changed after releasing it. The check's failure comes back behind the model's prefix.
  common::Status SetReceivers(int n, const ReceiverModel& model);
  // The stored frequency of slot i (0 outside 0..3, without the lock).
  double Frequency(int i) const;

  // The low-pass rule: computes the state and, when it changed, stores it and sends it while
  // streaming.
  void applyLowPass(const Lock& held);
  // Sends the stored bandscope.
  void setBandscope(const Lock& held);

 private:
  void expectHeld(const Lock& held) const;

  // guards: nothing of its own: the model driver's lock, whose holding each step checks
  std::mutex& mu_;
  Params& params_;
  const SettingCommands commands_;
  const SendFrame send_;
};

// What a network radio's driver keeps whatever its link (PlainDriver, SessionDriver): one
// lock over the stored Params and the model's records, and the Settings over them. A driver
// derives from it; its model's records live beside, under the same lock.
// Thread-safety: the calls take the lock themselves.
class DriverState {
 public:
  DriverState(const DriverState&) = delete;
  DriverState& operator=(const DriverState&) = delete;

 protected:
  // Fresh Params; send queues one of the Settings' frames.
  DriverState(SettingCommands commands, SendFrame send);
  ~DriverState() = default;

  bool started();
  // The stored rate of rates (the model's list); an index outside it gives the nearest end.
  double storedSampleRate(std::span<const double> rates);
  // Stores the index of rate in rates; another rate is logged, as model's, and changes nothing.
  void storeSampleRate(std::span<const double> rates, double rate, std::string_view model);

  // guards: params_ and every field of the driver's and its model's records; the command
  // runner, the tuner's loop, the RX/TX switcher and the session's close meet here
  std::mutex mu_;
  Params params_;
  Settings settings_;
};

}  // namespace vesk::device::drivers
