#pragma once
// The Harl100 automatic antenna tuner on a BrekFw93 or Vek1Fw93: one tuning cycle is a state
// machine stepped every tick (5 ms): take the drive down, raise it one step per tick to the
// measuring power (8 W above 20 MHz, else 18 W), measure the SWR after 300 ms, let the tuner
// search when the match is not good enough, wait up to 3 s for its ready flag, put the user's
// drive back, and tell the user with atu_tuned or atu_error (through the session's outbox, which
// never holds the loop: when it is full, the newest result takes the place of an older one).
// The user's drive is never left replaced: the ramp stops at the driver's 255, a cycle that
// stays in powerUp or tuning longer than Config::cycleLimit ends with "unknown error", a high
// SWR that zeroing L, C and Direct does not cure reports once and ends the cycle, and Stop
// during a cycle restores the drive. A Start or Stop that lands while a step runs wins over
// that step's result.
// Threads: all public methods are thread-safe. One loop task (started by Process) runs the
// steps without the lock; the lock guards the state, the tuner setting and the flags. Lock
// order: the tuner's lock before the driver's; the driver never calls the tuner.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "vesk/internal/client/user/dataHandler/driver.hpp"
#include "vesk/internal/device/buttons/listener.hpp"
#include "vesk/internal/device/commands/fields/atu.hpp"
#include "vesk/internal/device/drivers/tuner/device_driver.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/device/sensors/listener.hpp"

namespace vesk::device::drivers::tuner {

using commands::fields::AtuParam;

inline constexpr uint32_t kTunerReady = 0x800;

struct Config {
  common::Duration tick = std::chrono::milliseconds(5);
  common::Duration measure = std::chrono::milliseconds(300);  // settling before the SWR is read
  common::Duration wait = std::chrono::seconds(3);            // for the ready flag after a search
  // The longest a cycle may stay in powerUp and tuning together. The ramp from 0 to 255 takes
  // 1.3 s at one step per tick and a search of the tuner a few seconds; 15 s leaves room for
  // both while bounding how long the radio transmits at measuring power when the power never
  // rises or the tuner never answers.
  common::Duration cycleLimit = std::chrono::seconds(15);
  float swrThreshold = 5.0f;
};

enum class StateKind : int {
  idle = 0,
  powerDown = 1,
  powerUp = 2,
  measurement = 3,
  tuning = 4,
  waitStatus = 5,
  restorePower = 6,
};

class Harl100 final : public client::user::dataHandler::Tuner {
 public:
  // The references must outlive the tuner. Idle; nothing runs before Process.
  Harl100(device::outbox::Outbox& outbox, DeviceDriver& driver,
          client::user::dataHandler::TunerDriver& tunerDriver,
          std::shared_ptr<buttons::Buttons> buttons,
          std::shared_ptr<sensors::SensorsReader> sensors, Config config = {},
          common::Clock& clock = common::SystemClock());
  ~Harl100() override;
  Harl100(const Harl100&) = delete;
  Harl100& operator=(const Harl100&) = delete;

  // The first call starts the loop on a child of ctx; later calls do nothing.
  void Process(const common::Context& ctx) override;
  // Saves the drive (kept when a cycle already runs) and starts a cycle; nothing before Process.
  void Start() override;
  // Back to idle, the tuner's search stopped, a running cycle's drive restored.
  void Stop() override;
  // Sent to the tuner only when L, C or Direct differ from the stored setting.
  void SetParam(const AtuParam& p) override;
  std::optional<std::string> TunerInfo() override;
  AtuParam Param() override;

  // The current state's number (0 idle .. 6 restorePower).
  int State() const;
  // Ticks handled so far; tests wait on it after moving the clock.
  uint64_t Steps() const;
  // Calls fn after every tick handled, on the tuner's task, while the listening lives; one
  // listener at a time. fn must not call the tuner or wait.
  [[nodiscard]] common::WakeListener::Listening OnStep(std::function<void()> fn);

 private:
  struct state {
    StateKind kind = StateKind::idle;
    common::TimePoint entered{};  // measurement and waitStatus
  };

  void loop(const common::Context& ctx);
  void onTick();
  state step(const state& s, uint64_t gen);
  state powerUp(const state& s);
  state measurement(const state& s);
  state tuning(const state& s, uint64_t gen);
  state waitStatus(const state& s);
  // "unknown error" and the drive restored: the end of a cycle that ran out of time.
  state giveUp(const char* who);
  bool overLimit() const;
  // The tuner's setting as it reports it (0s when it reports nothing).
  AtuParam readSetting();
  void sendTuned(const AtuParam& p, const char* who);
  void sendError(const std::string& text, const char* who);
  // who names the state that sent it, in the line of a failed write.
  void send(std::string text, const char* who);

  device::outbox::Outbox& outbox_;
  DeviceDriver& driver_;
  client::user::dataHandler::TunerDriver& tunerDriver_;
  const std::shared_ptr<buttons::Buttons> buttons_;
  const std::shared_ptr<sensors::SensorsReader> sensors_;
  const Config config_;
  common::Clock& clock_;

  // guards: every field below but the task's; the loop task, the tick timer and the command
  // runner (Start, Stop, SetParam) meet here
  mutable std::mutex mu_;
  state current_;
  uint64_t gen_ = 0;  // bumped by Start and Stop, so a step that ran meanwhile is discarded
  AtuParam params_;
  uint32_t oldDrive_ = 0;
  bool isTuning_ = false;
  common::TimePoint cycleStart_{};
  bool isOpened_ = false;
  bool closing_ = false;
  uint64_t steps_ = 0;
  std::unique_ptr<common::Timer> ticker_;
  common::WakeListener stepWatch_;

  common::Chan<std::monostate> ticks_{1};  // a tick that finds one waiting is dropped
  common::CancelFunc openCancel_;
  std::jthread task_;
};

// NewHarl100 as the core calls it.
std::shared_ptr<Harl100> NewHarl100(device::outbox::Outbox& outbox, DeviceDriver& driver,
                                    client::user::dataHandler::TunerDriver& tunerDriver,
                                    std::shared_ptr<buttons::Buttons> buttons,
                                    std::shared_ptr<sensors::SensorsReader> sensors);

}  // namespace vesk::device::drivers::tuner
