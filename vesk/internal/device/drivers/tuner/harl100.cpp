/*
 * Steps the tuning cycle from a timer. Each tick goes through a one-slot channel to the loop task,
 * which copies the state and its generation under the lock, runs one step without it, and stores
 * the result only if the generation is unchanged. Start and Stop write the state themselves and
 * raise the generation, so they overrule a step under way. Steps read power and SWR from the
 * sensors, move the drive through the transceiver's driver, and post their outcome to the outbox.
 */
#include "vesk/internal/device/drivers/tuner/harl100.hpp"

#include <tuple>

#include "common/format.hpp"
#include "common/json/json.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::drivers::tuner {

namespace {

constexpr double kHighBandHz = 20'000'000;
constexpr float kHighBandTargetW = 8;
constexpr float kLowBandTargetW = 18;
// At or below this measured power, powerDown leaves the drive as it is.
constexpr float kPowerDownAboveW = 1;
// A match must be below this value to skip the search; exactly 1.25 still starts one.
constexpr float kGoodSwr = 1.25f;
constexpr uint32_t kMaxDrive = 255;

// The tuner's report as both transceivers write it ("l" or "L" and so on).
struct reportedSetting {
  uint16_t l = 0;
  uint16_t c = 0;
  uint8_t direct = 0;
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("l", &reportedSetting::l), Field("c", &reportedSetting::c),
                      Field("direct", &reportedSetting::direct));
  }
};

}  // namespace

Harl100::Harl100(device::outbox::Outbox& outbox, DeviceDriver& driver,
                 client::user::dataHandler::TunerDriver& tunerDriver,
                 std::shared_ptr<buttons::Buttons> buttons,
                 std::shared_ptr<sensors::SensorsReader> sensors, Config config,
                 common::Clock& clock)
    : outbox_(outbox),
      driver_(driver),
      tunerDriver_(tunerDriver),
      buttons_(std::move(buttons)),
      sensors_(std::move(sensors)),
      config_(config),
      clock_(clock) {}

Harl100::~Harl100() {
  std::unique_ptr<common::Timer> ticker;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // The timer is moved out and destroyed after the lock is released: its destruction waits for a
    // running onTick, which needs the same lock, so destroying it here could deadlock.
    ticker = std::move(ticker_);
  }
  // Waits for a tick callback that runs now; later ones see closing_.
  ticker.reset();
  // Empty when Process was never called. The cancel must come before the join, because the loop
  // returns only when its receive fails.
  if (openCancel_) openCancel_();
  if (task_.joinable()) task_.join();
}

void Harl100::Process(const common::Context& ctx) {
  std::lock_guard lock(mu_);
  if (isOpened_) return;
  isOpened_ = true;
  auto [loopCtx, cancel] = common::WithCancel(ctx);
  openCancel_ = cancel;
  // The lock is still held, so a tick that fires at once waits in onTick until ticker_ is set.
  ticker_ = clock_.AfterFunc(config_.tick, [this] { onTick(); });
  task_ = std::jthread([this, c = loopCtx] { loop(c); });
}

void Harl100::onTick() {
  std::lock_guard lock(mu_);
  // Once the destructor has taken ticker_, the pointer is null and must not be used below.
  if (closing_) return;
  (void)ticks_.TrySend(std::monostate{});
  // The timer fires once per arming, so each callback arms the next tick.
  ticker_->Reset(config_.tick);
}

void Harl100::loop(const common::Context& ctx) {
  for (;;) {
    if (!ticks_.Recv(ctx)) return;
    state s;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      // State and generation are read under one lock so that they belong together.
      s = current_;
      gen = gen_;
    }
    // Runs without the lock because the steps take mu_ themselves, and it is not recursive.
    const state next = step(s, gen);
    bool restore = false;
    uint32_t drive = 0;
    {
      std::lock_guard lock(mu_);
      // If a step began at generation 4 and Stop has since made it 5, the step's result is dropped
      // and the state set by Stop stays.
      if (gen == gen_) {
        current_ = next;
      } else if (current_.kind == StateKind::idle && s.kind != StateKind::idle) {
        // A Stop came while the step ran and may have restored the drive before the step
        // changed it again.
        restore = true;
        drive = oldDrive_;
      }
      ++steps_;
    }
    if (restore) driver_.SetTxPower(drive);
    stepWatch_.Notify();
  }
}

Harl100::state Harl100::step(const state& s, uint64_t gen) {
  switch (s.kind) {
    case StateKind::idle:
      return s;
    case StateKind::powerDown:
      // The next state is powerUp either way. When the drive is not zeroed here, the ramp goes up
      // from its present value.
      if (sensors_->Sensors()->Power() > kPowerDownAboveW) driver_.SetTxPower(0);
      return {StateKind::powerUp, {}};
    case StateKind::powerUp:
      return powerUp(s);
    case StateKind::measurement:
      return measurement(s);
    case StateKind::tuning:
      return tuning(s, gen);
    case StateKind::waitStatus:
      return waitStatus(s);
    case StateKind::restorePower: {
      uint32_t drive = 0;
      {
        std::lock_guard lock(mu_);
        drive = oldDrive_;
      }
      driver_.SetTxPower(drive);
      return {StateKind::idle, {}};
    }
  }
  return s;
}

// Counts from Start, not from entry into the current state. It takes mu_, so callers must not hold
// it.
bool Harl100::overLimit() const {
  std::lock_guard lock(mu_);
  return clock_.Now() - cycleStart_ > config_.cycleLimit;
}

// Reports at once; the drive itself comes back at the next tick, in restorePower.
Harl100::state Harl100::giveUp(const char* who) {
  sendError("unknown error", who);
  return {StateKind::restorePower, {}};
}

Harl100::state Harl100::powerUp(const state& s) {
  // At 14 MHz the target is 18 W and at 28 MHz 8 W; exactly 20 MHz still counts as the low band.
  const float target = driver_.TxFrequency() > kHighBandHz ? kHighBandTargetW : kLowBandTargetW;
  if (target <= sensors_->Sensors()->Power()) return {StateKind::measurement, clock_.Now()};
  if (overLimit()) return giveUp("powerUp");
  const uint32_t drive = driver_.TxPower();
  // With 17 W measured, an 18 W target and drive 120, this writes 121 and stays in powerUp. At 255
  // it only waits for the power or the time limit.
  if (drive < kMaxDrive) driver_.SetTxPower(drive + 1);
  return s;
}

Harl100::state Harl100::measurement(const state& s) {
  if (clock_.Now() - s.entered < config_.measure) return s;
  // With the default threshold, an SWR above 5 is an error, 1.25 to 5 starts a search, and below
  // 1.25 counts as tuned.
  if (sensors_->Sensors()->SWR() > config_.swrThreshold) {
    bool zeroed = false;
    {
      std::lock_guard lock(mu_);
      // The stored setting is zeroed only if it is not already the default, so a high SWR is
      // retried once and then reported instead of looping.
      if (!params_.IsDefault()) {
        params_ = AtuParam{};
        zeroed = true;
      }
    }
    if (zeroed) {
      tunerDriver_.SetParams(AtuParam{});
      return s;  // measured again at the next tick
    }
    // Neither the tuner nor its bypass cures it: report once and give the drive back.
    sendError("High SWR(" + common::FormatFloat32(sensors_->Sensors()->SWR()) + ")", "measurement");
    return {StateKind::restorePower, {}};
  }
  if (sensors_->Sensors()->SWR() >= kGoodSwr) return {StateKind::tuning, {}};
  const AtuParam p = readSetting();
  sendTuned(p, "measurement");
  return {StateKind::restorePower, {}};
}

Harl100::state Harl100::tuning(const state& s, uint64_t gen) {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return s;  // stopped meanwhile: no search
    // If isTuning_ was clear, this tick starts the search; otherwise it watches for the end of
    // one.
    started = isTuning_;
    isTuning_ = true;
  }
  if (!started) {
    tunerDriver_.StartTune();
    // Inputs from before the search say nothing about it.
    while (buttons_->Received().TryRecv()) {
    }
    return s;
  }
  // Takes at most one input per tick. One without the 0x800 bit ends the search: 0x801 keeps it
  // going, 0x001 stops it. Being checked before the limit, an input that arrives late still
  // counts.
  if (auto input = buttons_->Received().TryRecv(); input && (input->Data & kTunerReady) == 0) {
    tunerDriver_.StopTune();
    {
      std::lock_guard lock(mu_);
      isTuning_ = false;
    }
    return {StateKind::waitStatus, clock_.Now()};
  }
  if (overLimit()) {
    tunerDriver_.StopTune();
    {
      std::lock_guard lock(mu_);
      isTuning_ = false;
    }
    return giveUp("tuning");
  }
  return s;
}

Harl100::state Harl100::waitStatus(const state& s) {
  // Looks at the latest button value, not the queue, and before the timeout, so a flag seen on the
  // last tick still succeeds.
  if ((buttons_->Value().Data & kTunerReady) != 0) {
    sendTuned(readSetting(), "waitStatus");
    return {StateKind::restorePower, {}};
  }
  if (clock_.Now() - s.entered <= config_.wait) return s;
  return giveUp("waitStatus");
}

AtuParam Harl100::readSetting() {
  reportedSetting r;
  if (auto text = tunerDriver_.TunerParams()) {
    // A report that cannot be decoded is only logged, and the cycle still ends with a result.
    if (auto read = common::json::DecodeInto(*text, r); !read) {
      logs::Errorf("error unmasrshal atuparam %v", read.error());
    }
  }
  AtuParam p;
  p.L = r.l;
  p.C = r.c;
  p.Direct = r.direct;
  std::lock_guard lock(mu_);
  // Storing the reported setting makes a later SetParam with the same values send nothing.
  params_ = p;
  return p;
}

void Harl100::sendTuned(const AtuParam& p, const char* who) {
  send(R"({"event":"atu_tuned", "data":)" + p.Json() + "}", who);
}

void Harl100::sendError(const std::string& error, const char* who) {
  // The text enters the JSON unescaped, so callers must pass one without quotes or backslashes.
  send(R"({"event":"atu_error","data":{"error":")" + error + R"("}})", who);
}

// who is kept as a bare pointer until the write completes, so it must be a string literal or live
// as long.
void Harl100::send(std::string text, const char* who) {
  // Both events are the outcome of the latest cycle step: one setting, the newest wins.
  outbox_.Post("atu", device::outbox::MessageType::Text, std::move(text),
               [who](const common::Status& wrote) {
                 if (!wrote) logs::Errorf("%s:process:write message: %v", who, wrote.error());
               });
}

void Harl100::Start() {
  // Read before the state changes, since powerDown may set the drive to 0 soon after.
  const uint32_t drive = driver_.TxPower();
  std::lock_guard lock(mu_);
  if (!isOpened_) return;
  // A restart keeps the drive saved by the cycle under way, which may have raised it.
  if (current_.kind == StateKind::idle) oldDrive_ = drive;
  current_ = {StateKind::powerDown, {}};
  // A restart gets the full time limit again.
  cycleStart_ = clock_.Now();
  ++gen_;
}

void Harl100::Stop() {
  bool running = false;
  uint32_t drive = 0;
  {
    std::lock_guard lock(mu_);
    // Must be read before the state is overwritten. Without it, a Stop in idle would put back the
    // drive saved by an earlier cycle, or 0 if there was none.
    running = current_.kind != StateKind::idle;
    current_ = {StateKind::idle, {}};
    isTuning_ = false;
    drive = oldDrive_;
    ++gen_;
  }
  tunerDriver_.StopTune();
  if (running) driver_.SetTxPower(drive);
}

void Harl100::SetParam(const AtuParam& p) {
  {
    std::lock_guard lock(mu_);
    if (p.L == params_.L && p.C == params_.C && p.Direct == params_.Direct) return;
    params_ = p;
  }
  tunerDriver_.SetParams(p);
}

std::optional<std::string> Harl100::TunerInfo() { return tunerDriver_.TunerInfo(); }

AtuParam Harl100::Param() {
  std::lock_guard lock(mu_);
  return params_;
}

// While a step runs, this is still the state the step began with.
int Harl100::State() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(current_.kind);
}

// Counts idle ticks and steps whose result was discarded as well.
uint64_t Harl100::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

common::WakeListener::Listening Harl100::OnStep(std::function<void()> fn) {
  return stepWatch_.Listen(std::move(fn));
}

std::shared_ptr<Harl100> NewHarl100(device::outbox::Outbox& outbox, DeviceDriver& driver,
                                    client::user::dataHandler::TunerDriver& tunerDriver,
                                    std::shared_ptr<buttons::Buttons> buttons,
                                    std::shared_ptr<sensors::SensorsReader> sensors) {
  // Takes the default Config and the system clock.
  return std::make_shared<Harl100>(outbox, driver, tunerDriver, std::move(buttons),
                                   std::move(sensors));
}

}  // namespace vesk::device::drivers::tuner
