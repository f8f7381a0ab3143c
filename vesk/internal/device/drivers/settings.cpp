/*
 * Turns the settings the network radios share into device frames and keeps the stored Params in
 * step with them. A public setter takes the driver lock, writes Params and passes its hold to a
 * lower-case step, which checks the hold and queues a frame through send_. While the radio is not
 * streaming, the setters change Params and queue nothing. What differs between models sits in
 * small command tables, so the rules have no branch by model.
 */
#include "vesk/internal/device/drivers/settings.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "vesk/internal/device/commands/fields/control.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::drivers {

namespace {

using commands::fields::BandscopeLegacy;
using commands::fields::BoolField;
using commands::fields::BsCtrl;
using commands::fields::Uint32Field;

template <typename F>
Datagram Frame(const SettingCommands& c, uint16_t cmd, F payload) {
  using Framing = SettingCommands::Framing;
  if (c.framing == Framing::Session) return SessionFrame(c.product, cmd, 0, std::move(payload));
  // The two framings left here differ in the CRC: the comparison gives withCrc, true for CommandAt
  // and false for CommandAtNoCrc.
  return CommandAtFrame(c.product, cmd, 0, std::move(payload), c.framing == Framing::CommandAt);
}

template <typename B>
B View(bool enabled, double frequencyHz, uint8_t decimate) {
  B b;
  b.Enable = enabled;
  b.Decimate = decimate;
  b.Frequency = frequencyHz;
  return b;
}

}  // namespace

SettingCommands fw93SettingCommands(uint16_t product) {
  return {product, SettingCommands::Framing::Session, 9, false, 12, false};
}

SettingCommands ddc30SettingCommands() {
  return {0xFF12, SettingCommands::Framing::Session, 5, false, 7, false};
}

SettingCommands oktSettingCommands() {
  return {0xFF03, SettingCommands::Framing::CommandAt, 24, true, 19, true};
}

SettingCommands diz2023SettingCommands() {
  return {0xFF42, SettingCommands::Framing::CommandAtNoCrc, 34, true, 27, true};
}

Datagram BandscopeFrame(const SettingCommands& c, bool enabled, double frequencyHz,
                        uint8_t decimate) {
  if (c.legacyBandscope) {
    return Frame(c, c.bandscopeCmd, View<BandscopeLegacy>(enabled, frequencyHz, decimate));
  }
  return Frame(c, c.bandscopeCmd, View<BsCtrl>(enabled, frequencyHz, decimate));
}

Datagram LowPassFrame(const SettingCommands& c, uint32_t state) {
  if (c.lowPassWord) return Frame(c, c.lowPassCmd, Uint32Field(state));
  return Frame(c, c.lowPassCmd, BoolField(state != 0));
}

// guards: nothing of its own: mu is the model driver's lock, the one its record is kept under
Settings::Settings(std::mutex& mu, Params& params, SettingCommands commands, SendFrame send)
    : mu_(mu), params_(params), commands_(commands), send_(std::move(send)) {}

DriverState::DriverState(SettingCommands commands, SendFrame send)
    : params_(NewParams()), settings_(mu_, params_, commands, std::move(send)) {}

bool DriverState::started() {
  std::lock_guard lock(mu_);
  return params_.started;
}

double DriverState::storedSampleRate(std::span<const double> rates) {
  std::lock_guard lock(mu_);
  // With three rates an index of 5 reads rates[2] and -1 reads rates[0]. rates must not be empty,
  // as the upper bound would then fall below the lower one.
  const int id = std::clamp(params_.sampleRateId, 0, static_cast<int>(rates.size()) - 1);
  return rates[static_cast<size_t>(id)];
}

void DriverState::storeSampleRate(std::span<const double> rates, double rate,
                                  std::string_view model) {
  // The match is exact, not nearest: in {48000, 96000} a rate of 96000 stores index 1, while 96001
  // is refused.
  const auto it = std::find(rates.begin(), rates.end(), rate);
  if (it == rates.end()) {
    logs::Errorf("%s:SetSampleRate:unsupported sample rate %v", model, rate);
    return;
  }
  std::lock_guard lock(mu_);
  params_.sampleRateId = static_cast<int>(it - rates.begin());
}

void Settings::expectHeld(const Lock& held) const {
  if (!held.owns_lock() || held.mutex() != &mu_) {
    logs::Errorf("Settings:driver lock not held");
    common::Fatal("Settings:driver lock not held");
  }
}

void Settings::applyLowPass(const Lock& held) {
  expectHeld(held);
  // Mode 1 forces the filter on and mode 2 is automatic; any other value, such as 0, 3 or -1,
  // turns it off.
  const bool on = params_.lpfMode == 1 ||
                  (params_.lpfMode == 2 && (params_.receivers > 1 || params_.bsEnabled));
  const uint32_t state = on ? 1 : 0;
  // A change made while stopped is stored but not queued, and a later call with the same result
  // returns here, so it is not queued then either.
  if (state == params_.lpfState) return;
  params_.lpfState = state;
  if (params_.started) send_(LowPassFrame(commands_, state));
}

void Settings::setBandscope(const Lock& held) {
  expectHeld(held);
  send_(BandscopeFrame(commands_, params_.bsEnabled, params_.bsFrequency, params_.bsDecimate));
}

void Settings::SetBandscope(bool enabled, double frequencyHz, uint8_t decimate) {
  // One hold covers the store and both frames, so no other setter gets between them. send_ runs
  // inside it and must not take mu_ again.
  Lock held(mu_);
  params_.bsEnabled = enabled;
  params_.bsFrequency = frequencyHz;
  params_.bsDecimate = decimate;
  // A low-pass change that the new view causes reaches the radio before the view itself.
  applyLowPass(held);
  if (params_.started) setBandscope(held);
}

void Settings::SetLowPassFilterState(int mode) {
  Lock held(mu_);
  params_.lpfMode = mode;
  applyLowPass(held);
}

common::Status Settings::SetReceivers(int n, const ReceiverModel& model) {
  // currentSampleRate locks mu_ itself and std::mutex is not recursive, so this call has to come
  // before the hold below. A refused count returns before anything is stored.
  const double rate = model.currentSampleRate();
  if (auto ok = checkReceivers(*model.caps, n, rate); !ok) {
    return common::Fail(common::Errorf("%s: %w", model.prefix, ok.error()));
  }
  bool restart = false;
  {
    Lock held(mu_);
    // The comparison has to come before the store, or the count would always look unchanged.
    restart = params_.started && n != params_.receivers;
    params_.receivers = n;
    applyLowPass(held);
  }
  // Stop and Start each take the lock; the next start command carries the new count.
  if (restart) {
    model.stop();
    model.start();
  }
  return common::Ok();
}

double Settings::Frequency(int i) const {
  if (i < 0 || i >= static_cast<int>(params_.rxFrequency.size())) return 0;
  std::lock_guard lock(mu_);
  return params_.rxFrequency[static_cast<size_t>(i)];
}

}  // namespace vesk::device::drivers
