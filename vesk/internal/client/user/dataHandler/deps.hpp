#pragma once
// Everything a user-command handler may reach, gathered in one record copied into every queued
// command: the radio driver in its roles, the stream storage, the user connection (read by the
// command receiver) and the outbox every reply goes through, the rotator bridge, the log stream
// and the peer link's measurements, plus the session's restrictions. The record holds non-owning
// pointers (the session wiring owns the objects and keeps them alive for the process) and never
// changes after it is built, so copies reach the same objects. The narrow views of Driver are
// concepts: a handler names the operations it uses and every driver, seen as Driver, satisfies
// every view. Thread-safety: handlers run on the one command task, so Deps needs no lock; the
// objects it points to guard their own state.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/client/user/dataHandler/driver.hpp"
#include "vesk/internal/client/user/dataHandler/session_meter.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/flag/args.hpp"
#include "vesk/pkg/logs/level.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::client::user::dataHandler {

using Restrictions = flag::Restrictions;
using device::streams::Storage;

// Narrow views of Driver.
template <typename D>
concept AntennaSwitcher = requires(D& d, const std::string& s) {
  d.SetAntennaSwitchRx(s, s);
  d.SetAntennaSwitchTx(s, s);
};
template <typename D>
concept BandscopeSetter = requires(D& d) {
  d.SetBandscope(true, 0.0, uint8_t{0});
};
template <typename D>
concept CapabilitiesReader = requires(D& d) {
  d.Capabilities();
};
template <typename D>
concept DeviceInformer = requires(D& d) {
  { d.DeviceInfo() } -> std::convertible_to<std::string>;
};
template <typename D>
concept ExtControl = requires(D& d) {
  d.SetExtCtrl(uint8_t{0}, uint8_t{0});
  d.SetExtRef(true);
};
template <typename D>
concept LowPassFilterSetter = requires(D& d) {
  d.SetLowPassFilterState(0);
};
template <typename D>
concept PAKeySetter = requires(D& d) {
  d.SetPAKey(uint8_t{0});
};
template <typename D>
concept SampleRater = requires(D& d) {
  { d.CurrentSampleRate() } -> std::convertible_to<double>;
  { d.SampleRates() } -> std::convertible_to<std::vector<double>>;
  d.SetSampleRate(0.0);
};
template <typename D>
concept TxFrequencySetter = requires(D& d) {
  d.SetTxFrequency(0.0);
};
template <typename D>
concept TxPowerSetter = requires(D& d) {
  d.SetTxPower(uint32_t{0});
};
template <typename D>
concept startStopper = requires(D& d) {
  { d.IsStarted() } -> std::convertible_to<bool>;
  d.Start();
  d.Stop();
};
template <typename D>
concept bandscopeDriver = CapabilitiesReader<D> && BandscopeSetter<D>;
template <typename D>
concept gainDriver = requires(D& d) {
  { d.CurrentPreampCoeff() } -> std::convertible_to<double>;
  d.SetLowNoiseAmplifier(true);
  d.SetPreamp(0.0);
};
template <typename D>
concept oscDriver = CapabilitiesReader<D> && requires(D& d) {
  { d.CurrentPreampCoeff() } -> std::convertible_to<double>;
  { d.Frequency(0) } -> std::convertible_to<double>;
  d.SetFrequency(0, 0.0);
};
template <typename D>
concept receiversDriver = requires(D& d) {
  { d.IsStarted() } -> std::convertible_to<bool>;
  { d.SetReceivers(0) } -> std::same_as<common::Status>;
};
template <typename D>
concept sampleRateDriver =
    CapabilitiesReader<D> && SampleRater<D> && startStopper<D> && receiversDriver<D>;
template <typename D>
concept startDriver = startStopper<D> && requires(D& d) {
  { d.CurrentPreampCoeff() } -> std::convertible_to<double>;
};
static_assert(AntennaSwitcher<Driver> && bandscopeDriver<Driver> && DeviceInformer<Driver> &&
              ExtControl<Driver> && LowPassFilterSetter<Driver> && PAKeySetter<Driver> &&
              TxFrequencySetter<Driver> && TxPowerSetter<Driver> && gainDriver<Driver> &&
              oscDriver<Driver> && sampleRateDriver<Driver> && startDriver<Driver>);

// The antenna-rotator bridge.
class Rotator {
 public:
  virtual ~Rotator() = default;
  virtual common::Status Connect(const common::Context& ctx, std::string_view url) = 0;
  virtual common::Status Disconnect() = 0;
  virtual common::Status WriteMessage(std::string_view bytes) = 0;
};

// The log stream to the user.
class LogControl {
 public:
  virtual ~LogControl() = default;
  virtual void Start(const common::Context& ctx, logs::Level level) = 0;
  virtual common::Status Stop() = 0;
};

// The log ring as the log streamer drains it.
class logSource {
 public:
  using Send = std::function<common::Status(std::string_view chunk)>;
  virtual ~logSource() = default;
  virtual void Reset() = 0;
  virtual common::Status Stream(const common::Context& ctx, const Send& send) = 0;
};

// The process's level control.
class LevelSetter {
 public:
  virtual ~LevelSetter() = default;
  virtual void SetLevel(logs::Level level) = 0;
};

template <typename S>
concept pongObserver = requires(S& s) {
  s.ObservePong(int64_t{0});
};
template <typename S>
concept statsSubscriber = requires(S& s) {
  s.SubscribeStats(true);
};

template <typename W>
concept messageWriter = requires(W& w, client::MessageType kind, std::string_view data) {
  { w.WriteMessage(kind, data) } -> std::same_as<common::Status>;
};

// A stream whose audio format the audio-format commands read and change.
class audioFormatter {
 public:
  virtual ~audioFormatter() = default;
  virtual dsp::audioformat::Format AudioFormat() = 0;
  virtual void SetAudioFormat(const dsp::audioformat::Format& format) = 0;
};

// The view of a stream's modem that the FM-broadcast commands use.
template <typename M>
concept broadcastModem = requires(M& m) {
  m.Broadcast();
  m.SetStereo(true);
  { m.Stereo() } -> std::convertible_to<bool>;
};
static_assert(broadcastModem<dsp::modem::ModemControl>);

struct Deps {
  Driver* driver = nullptr;
  TunerDriver* tunerDriver = nullptr;  // may be none
  CWDriver* cw = nullptr;              // may be none
  Thermostat* thermostat = nullptr;    // may be none
  Tuner* tuner = nullptr;              // may be none
  Storage* streams = nullptr;
  client::Connection* conn = nullptr;     // read by the command receiver only
  device::outbox::Outbox* out = nullptr;  // where every reply to the user goes
  Rotator* rotator = nullptr;
  LogControl* logControl = nullptr;
  SessionMeter* session = nullptr;
  Restrictions restrictions;
  common::Clock* clock = &common::SystemClock();  // paces the handlers' waits

  // r and ch are already validated by the dispatch. A receiver channel's setters (its filter
  // bank's, its modems', its gains' and its audio's), which the storage keeps alive for the
  // process; a handler holds them no longer than its command.
  device::streams::ChannelControl& receiverControl(int r) const;
  // Rx and SubRX, and the transmitter as a third target for receiver 0.
  std::vector<std::unique_ptr<audioFormatter>> audioTargets(int r) const;
  // The Rx modem of every receiver, receiver 0 first.
  std::vector<dsp::modem::ModemControl*> rxModems() const;
  // fn on every receiver in index order, enabled or not; never stops at a failure. The failures
  // are named "receiver %d: %w" and joined one per line.
  common::Status each(
      const std::function<common::Status(device::streams::ReceiverStreams&)>& fn) const;
  double currentSampleRate() const { return driver->CurrentSampleRate(); }
  double minSampleRate() const;
  // The transmitter's setters, which the storage keeps alive for the process.
  device::streams::Transmitter& tx() const { return *streams->Tx(); }
};

// Before the radio stops or its user goes away: a transmitter that is keyed, or being keyed, is
// switched back to receive, and the call waits until the switch has reached the radio, for at
// most the transmit-to-receive delay plus 1 s. The switcher moves only with audio blocks, so the
// switch finishes only while the radio streams; the drivers' own Stop and Close unkey the radio
// when it cannot. A session that ends unkeys at once instead (SwitchControl::Unkey).
void unkeyTransmitter(Storage& streams, common::Clock& clock = common::SystemClock());

// Starts the streams of every enabled receiver, in index order.
void startReceivers(const common::Context& ctx, Storage& streams);
void stopReceivers(Storage& streams);
// Every receiver and sub-receiver sends its S-meter level with its next audio, moved or not: the
// meter sends only what moves, and a user who has just come or pressed start again would see
// none while the signal holds steady.
void reportLevels(Storage& streams);
// coeffDb to the Rx of every receiver, enabled or not, then to the bandscope if any.
void setPreampCoeff(Storage& streams, double coeffDb);
// Before a change to rate: switches off the highest enabled receivers while rate is above the
// model's limit for that many receivers. Reports whether it switched any off.
bool trimReceivers(const CapabilitiesReader auto& caps, Storage& streams, double rate);
bool trimReceiversWith(const device::drivers::Capabilities& caps, Storage& streams, double rate);

bool trimReceivers(const CapabilitiesReader auto& caps, Storage& streams, double rate) {
  return trimReceiversWith(caps.Capabilities(), streams, rate);
}

}  // namespace vesk::client::user::dataHandler
