// The 76 registry entries and the handlers of the commands that act directly on the driver, the
// streams, the rotator, the log stream and the peer link.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "common/text.hpp"
#include "vesk/internal/client/user/dataHandler/audio_format.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/echo.hpp"
#include "vesk/internal/client/user/dataHandler/handler_support.hpp"
#include "vesk/internal/client/user/dataHandler/payloads.hpp"
#include "vesk/internal/client/user/dataHandler/receiver_commands.hpp"
#include "vesk/internal/client/user/dataHandler/transmit.hpp"
#include "vesk/internal/device/rotator/url.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/flag/runtime.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::client::user::dataHandler {
namespace {

namespace p = payload;
using common::Context;
using common::Ok;
using common::Status;

// Past this magnitude, in either direction, handleRxGain logs an error but still applies the gain,
// up to the limit below.
constexpr double kRxGainWarnDb = 80;
// The gain controls' own maximum; beyond it gain and samples stop being finite numbers.
constexpr double kRxGainLimitDb = 120;
constexpr int kProtocol = 3;

// --- handlers -------------------------------------------------------------------------------

Status handlePong(const Deps& d, const p::Pong& v) {
  // A pong without a positive timestamp is accepted and ignored, so it never reaches the session's
  // measurement.
  if (v.timestamp > 0) d.session->ObservePong(v.timestamp);
  return Ok();
}

Status handleStatsSubscribe(const Deps& d, const p::StatsSubscribe& v) {
  d.session->SubscribeStats(v.value);
  return Ok();
}

Status handleStop(const Deps& d, const p::Stop&) {
  stopStreaming(d);
  return Ok();
}

// JsonFields pairs each wire key with a member. The key strings are what clients see, so a member
// can be renamed freely but a key cannot.
struct sampleRatesAnswer {
  std::vector<double> values;
  static constexpr auto JsonFields() {
    return std::tuple(common::json::Field("values", &sampleRatesAnswer::values));
  }
};

Status handleAvailableSampleRates(const Deps& d, const p::AvailableSampleRates&) {
  auto data = common::json::Encode(sampleRatesAnswer{d.driver->SampleRates()});
  if (!data) return common::Fail(common::Errorf("marshal answer: %w", data.error()));
  // The event envelope is written by hand around the encoded record, so the data part must be
  // complete JSON by itself.
  return writeText(d, R"({"event":"available_sample_rates","data":)" + *data + "}", "write answer");
}

Status handleHeterodyne(const Deps& d, const p::Heterodyne& v) {
  d.receiverControl(v.r()).SetHeterodyne(v.ch(), v.frequency);
  return Ok();
}

Status handleNoiseBlanker(const Deps& d, const p::NoiseBlanker& v) {
  d.receiverControl(v.r()).Filters().SetNoiseBlanker(v.enabled);
  return Ok();
}

Status handleNoiseBlankerParams(const Deps& d, const p::NoiseBlankerParams& v) {
  d.receiverControl(v.r()).Filters().SetNoiseBlankerParams(v.threshold, v.pulseWidth);
  return Ok();
}

Status handleLowPassFilter(const Deps& d, const p::LowPassFilter& v) {
  d.driver->SetLowPassFilterState(v.state);
  return Ok();
}

Status handleLowNoiseAmplifier(const Deps& d, const p::LowNoiseAmplifier& v) {
  d.driver->SetLowNoiseAmplifier(v.enabled);
  // The coefficient is read back after the switch and handed to the streams, so their scaling
  // follows what the driver now reports. handlePreamp keeps the same order.
  setPreampCoeff(*d.streams, d.driver->CurrentPreampCoeff());
  return Ok();
}

Status handleSpectrumFps(const Deps& d, const p::SpectrumFPS& v) {
  // The spectrum tasks pace their frames by 1000 / fps ms.
  if (v.value == 0) return common::Fail("spectrum fps must be above 0");
  return forEachControl(d, [&](auto& c) { c.SetSpectrumFps(v.value); });
}

Status handleSpectrumWidth(const Deps& d, const p::SpectrumWidth& v) {
  if (v.value == 0) return common::Fail("spectrum width must be above 0");
  return forEachControl(d, [&](auto& c) { c.SetSpectrumWidth(v.value); });
}

Status handlePreamp(const Deps& d, const p::Preamp& v) {
  d.driver->SetPreamp(v.value);
  setPreampCoeff(*d.streams, d.driver->CurrentPreampCoeff());
  return Ok();
}

Status handleDeviceInfo(const Deps& d, const p::DeviceInfo&) {
  std::string info = d.driver->DeviceInfo();
  // A driver without an answer gives no bytes; the event still has to be valid JSON.
  if (info.empty()) info = "null";
  // The driver's text is inserted as it is, neither quoted nor escaped, so a driver has to return
  // a JSON value and not plain words.
  return writeText(d, R"({"event":"device_info","data":)" + info + "}", "write device info");
}

Status handleSquelchEnable(const Deps& d, const p::SquelchEnable& v) {
  d.receiverControl(v.r()).Modem(v.ch()).SetSquelchEnabled(v.enabled);
  return Ok();
}

Status handleSquelchThreshold(const Deps& d, const p::SquelchThreshold& v) {
  d.receiverControl(v.r()).Modem(v.ch()).SetSquelchThreshold(v.value);
  return Ok();
}

Status handleExtRef(const Deps& d, const p::EXTRef& v) {
  d.driver->SetExtRef(v.enabled);
  return Ok();
}

Status handleExtCtrl(const Deps& d, const p::EXTCtrl& v) {
  d.driver->SetExtCtrl(v.rxExtCtrl, v.txExtCtrl);
  return Ok();
}

Status handleAntennaSwitchRx(const Deps& d, const p::AntennaSwitchRx& v) {
  d.driver->SetAntennaSwitchRx(v.band, v.connector);
  return Ok();
}

Status handleAntennaSwitchTx(const Deps& d, const p::AntennaSwitchTx& v) {
  d.driver->SetAntennaSwitchTx(v.band, v.connector);
  return Ok();
}

Status handleNotchFilter(const Deps& d, const p::NotchFilter& v) {
  d.receiverControl(v.r()).Filters().SetNotches(v.enabled);
  return Ok();
}

Status handleNotchFilterParams(const Deps& d, const p::NotchFilterParams& v) {
  // The index is clamped to the int64 range, so an oversized one cannot wrap round to a negative
  // number.
  d.receiverControl(v.r()).Filters().SetNotch(saturate<int64_t>(v.index), v.enabled, v.frequency,
                                              v.width);
  return Ok();
}

Status handleAudioBitrate(const Deps& d, const p::AudioBitrate& v) {
  // The value is multiplied by 1000, so 64 becomes 64000. Dividing the maximum by 1000 first shows
  // whether the product would wrap; if so the maximum is used. The result is then clamped to int:
  // 3000000 would give 3000000000, which ends as 2147483647.
  int bitRate = saturate<int>(v.value > std::numeric_limits<uint64_t>::max() / 1000
                                  ? std::numeric_limits<uint64_t>::max()
                                  : v.value * 1000);
  // The command applies to both channels of every receiver, including those switched off, so a
  // receiver enabled later already has the rate.
  for (int i = 0; i < d.streams->Receivers(); ++i) {
    auto& control = d.receiverControl(i);
    for (int ch : {0, 1}) control.SetAudioBitRate(ch, bitRate);
  }
  return Ok();
}

Status handleTxFrequency(const Deps& d, const p::TxFrequency& v) {
  // The command counts in tens of the driver's unit: 1407400 is passed on as 14074000.
  d.driver->SetTxFrequency(v.value * 10);
  return Ok();
}

Status handleTxPower(const Deps& d, const p::TxPower& v) {
  // Beyond the int range still counts as above 100.
  d.driver->SetTxPower(static_cast<uint32_t>(utils::ScaleTo255(saturate<int>(v.value))));
  return Ok();
}

Status handleTxBuffering(const Deps& d, const p::TxBuffering& v) {
  d.tx().SetBuffering(v.value);
  return Ok();
}

Status handleAGCGain(const Deps& d, const p::AGCGain& v) {
  // This ceiling is set for the one addressed channel, while agc_params writes both channels of
  // the receiver.
  d.receiverControl(v.r()).Gain(v.ch()).SetMaxGain(v.value);
  return Ok();
}

Status handleTxPowerCoeff(const Deps& d, const p::TxPowerCoeff& v) {
  d.tx().SetTxPowerCoeff(v.value);
  return Ok();
}

Status handleTRXDelays(const Deps& d, const p::TRXDelays& v) {
  device::streams::SwitchControl* sw = d.streams->RxTx();
  // Without a receive/transmit switch there is nothing to delay, and the command still succeeds.
  // Each delay is clamped to the uint32 range.
  if (!sw) return Ok();
  sw->SetRxToTxDelay(saturate<uint32_t>(v.rx2tx));
  sw->SetTxToRxDelay(saturate<uint32_t>(v.tx2rx));
  return Ok();
}

Status handlePAKey(const Deps& d, const p::PAKey& v) {
  d.driver->SetPAKey(v.value);
  return Ok();
}

Status handleThermostat(const Deps& d, const p::ThermostatCmd& v) {
  // The thermostat, tuner driver and tuner are optional: when the pointer is null the command
  // succeeds and does nothing. The driver, streams and rotator are used without such a test, so
  // Deps has to carry them.
  if (d.thermostat) d.thermostat->SetState(v.enabled, v.from, v.to);
  return Ok();
}

Status handleAtuEnabled(const Deps& d, const p::AtuEnabled& v) {
  // Enabling goes through tunerDriver, while starting and stopping a tune go through tuner. Each
  // pointer is tested separately, so one may be present without the other.
  if (d.tunerDriver) d.tunerDriver->EnableTune(v.enabled);
  return Ok();
}

Status handleMsgToRotator(const Deps& d, const p::MsgToRotator& v) {
  if (auto st = d.rotator->WriteMessage(v.message.Text()); !st) {
    return common::Fail(common::Errorf("write message to rotator: %w", st.error()));
  }
  return Ok();
}

Status handleEcho(const Deps& d, const p::Echo& v) {
  return writeText(d, EchoReply(v.data.Text()), "write echo");
}

Status handleAtuStartTune(const Deps& d, const p::AtuStartTune&) {
  if (d.tuner) d.tuner->Start();
  return Ok();
}

Status handleAtuStopTune(const Deps& d, const p::AtuStopTune&) {
  if (d.tuner) d.tuner->Stop();
  return Ok();
}

Status handleDisconnectRotator(const Deps& d, const p::DisconnectRotator&) {
  if (auto st = d.rotator->Disconnect(); !st) {
    return common::Fail(common::Errorf("disconnect rotator: %w", st.error()));
  }
  return Ok();
}

Status handleStopLogs(const Deps& d, const p::StopLogs&) {
  if (auto st = d.logControl->Stop(); !st) {
    return common::Fail(common::Errorf("send end of logs: %w", st.error()));
  }
  return Ok();
}

Status handleStart(const Context& ctx, const Deps& d, const p::Start&) {
  logs::Debugf("Handling start command");
  // The coefficient is handed over before streaming starts, so the first blocks are already scaled
  // by the driver's current value.
  setPreampCoeff(*d.streams, d.driver->CurrentPreampCoeff());
  startStreaming(ctx, d);
  // A start of what already runs starts nothing, and the user who pressed it waits for a level.
  reportLevels(*d.streams);
  return Ok();
}

Status handleStreamIq(const Context& ctx, const Deps& d, const p::StreamIq& v) {
  d.receiverControl(v.r()).SetIq(ctx, v.enabled);
  return Ok();
}

Status handleModulation(const Deps& d, const p::Modulation& v) {
  // The received number is clamped into the enum's underlying range, not checked against the modes
  // that exist.
  auto mode = saturate<dsp::modem::ModulationType>(v.state);
  auto& control = d.receiverControl(v.r());
  // Both channels and the filter bank must be given the same mode, since demodulation and
  // filtering are chosen separately. A new place that keeps the mode has to be updated here too.
  for (int ch : {0, 1}) control.Modem(ch).SetModulation(mode);
  control.Filters().SetCurrentModulationType(mode);
  return Ok();
}

Status handleCTCSSEnable(const Deps& d, const p::CTCSSEnable& v) {
  auto& control = d.receiverControl(v.r());
  // One command covers both channels of the receiver, unlike squelch, which is addressed to a
  // single channel.
  for (int ch : {0, 1}) control.Modem(ch).SetCTCSSEnabled(v.enabled);
  return Ok();
}

Status handleCTCSSIndex(const Deps& d, const p::CTCSSIndex& v) {
  auto& control = d.receiverControl(v.r());
  for (int ch : {0, 1}) control.Modem(ch).SetCTCSSIndex(saturate<int64_t>(v.value));
  return Ok();
}

Status handleAGCParams(const Deps& d, const p::AGCParams& v) {
  auto& control = d.receiverControl(v.r());
  // The four settings are written one by one to each channel's gain control, so channel A and B
  // always leave this handler with equal parameters, whatever they had before.
  for (int ch : {0, 1}) {
    auto& agc = control.Gain(ch);
    agc.SetEnabled(v.enabled);
    agc.SetAttack(v.attack);
    agc.SetDecay(v.decay);
    agc.SetHangTime(v.hangTime);
  }
  return Ok();
}

// Filled by position in handleVeskInfo. Version and build are both strings, so swapping the
// members would still compile and send them under each other's key.
struct veskInfoEvent {
  int protocol = kProtocol;
  std::string version;
  std::string build;
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("protocol", &veskInfoEvent::protocol),
                      Field("version", &veskInfoEvent::version),
                      Field("build", &veskInfoEvent::build));
  }
};

Status handleVeskInfo(const Deps& d, const p::VeskInfo&) {
  flag::BuildInfo info = flag::Compile();
  // The build field carries the build date, and the protocol number comes from kProtocol, which
  // clients can compare with their own.
  return sendEvent(*d.out, "vesk_info", veskInfoEvent{kProtocol, info.version, info.buildDate});
}

// Encoded as a nested object inside the capabilities event, so its keys appear under "bandscope".
struct bandscopeLimit {
  double bandwidth = 0;
  int maxReceivers = 0;
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("bandwidth", &bandscopeLimit::bandwidth),
                      Field("maxReceivers", &bandscopeLimit::maxReceivers));
  }
};

// Also filled by position, and receivers and channels are both int: keep the member order in step
// with the initialiser in handleCapabilities.
struct capabilitiesEvent {
  int receivers = 0;
  int channels = 0;
  std::vector<double> rateLimits;
  bandscopeLimit bandscope;
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("receivers", &capabilitiesEvent::receivers),
                      Field("channels", &capabilitiesEvent::channels),
                      Field("rateLimits", &capabilitiesEvent::rateLimits),
                      Field("bandscope", &capabilitiesEvent::bandscope));
  }
};

Status handleCapabilities(const Deps& d, const p::Capabilities&) {
  auto caps = d.driver->Capabilities();
  // These are the driver's limits, not what is running now; receivers_state reports the current
  // set.
  return sendEvent(*d.out, "capabilities",
                   capabilitiesEvent{caps.Receivers,
                                     caps.Channels,
                                     caps.RateLimits,
                                     {caps.Bandscope.Bandwidth, caps.Bandscope.MaxReceivers}});
}

Status handleRxGain(const Deps& d, const p::RxGain& v) {
  double db = v.value;
  if (db < -kRxGainWarnDb || db > kRxGainWarnDb) {
    logs::Errorf("handleRxGain:invalid gain value: %f", db);
  }
  // The clamp runs after the range test, so the log shows the requested value. A request of 100 dB
  // is logged and applied; 500 dB is logged and applied as 120 dB.
  db = std::clamp(db, -kRxGainLimitDb, kRxGainLimitDb);
  // Decibels become an amplitude factor, dB / 20, not a power factor: 20 dB gives 10, -6 dB about
  // 0.5 and the 120 dB limit 1000000. The power is computed once and shared by every gain control
  // visited below.
  double g = std::pow(10, db * 0.05);
  return forEachAGC(d, [&](auto& agc) { agc.SetRxGain(g); });
}

Status handleNFMParams(const Deps& d, const p::NarrowFrequencyModulationParams& v) {
  // The demodulator settings in this group go through forEachRxModem and not to one addressed
  // receiver.
  return forEachRxModem(d,
                        [&](auto& m) { m.SetNFMParams(v.deviation, v.cutOffFrequency, v.taps); });
}

Status handleAmParams(const Deps& d, const p::AmplitudeModulationParams& v) {
  return forEachRxModem(
      d, [&](auto& m) { m.SetAmParams(v.coeffModulation, v.cutOffFrequency, v.taps); });
}

Status handleLsbParams(const Deps& d, const p::LowerSideBandParams& v) {
  return forEachRxModem(d, [&](auto& m) { m.SetLsbParams(v.low, v.high, v.taps); });
}

Status handleUsbParams(const Deps& d, const p::UpperSideBandParams& v) {
  // offset is accepted and has no effect.
  return forEachRxModem(d, [&](auto& m) { m.SetUsbParams(v.low, v.high, v.taps); });
}

Status handleDigLParams(const Deps& d, const p::DigitalLowParams& v) {
  for (int i = 0; i < d.streams->Receivers(); ++i) {
    auto& control = d.receiverControl(i);
    control.Modem(0).SetDIGlParams(v.low, v.high, v.offset, v.taps);
    // The same offset goes to the modem and to the filter bank. Both need it, because a shift
    // known to only one of them would leave the passband and the demodulated signal apart. The
    // modem part is written to channel 0 only.
    control.Filters().SetDigLOffset(v.offset);
  }
  return Ok();
}

Status handleDigUParams(const Deps& d, const p::DigitalUpperParams& v) {
  for (int i = 0; i < d.streams->Receivers(); ++i) {
    auto& control = d.receiverControl(i);
    control.Modem(0).SetDIGuParams(v.low, v.high, v.offset, v.taps);
    // Mirrors handleDigLParams for the upper mode, with its own offset in the filter bank, so
    // setting one mode leaves the other's offset alone.
    control.Filters().SetDiguOffset(v.offset);
  }
  return Ok();
}

Status handleConnectRotator(const Context& ctx, const Deps& d, const p::ConnectRotator& v) {
  // Error text uses this redacted form, never v.url itself, which may hold credentials.
  std::string redacted = device::rotator::Redacted(v.url);
  // The scheme is tested before Connect is called, so a refused URL does not touch a link that
  // already exists.
  if (!device::rotator::IsWebsocketURL(v.url)) {
    return common::Fail(common::Errorf("connect rotator: %s is not a ws or wss URL", redacted));
  }
  if (auto st = d.rotator->Connect(ctx, v.url); !st) {
    return common::Fail(common::Errorf("connect rotator: %w", st.error()));
  }
  return Ok();
}

// Sent as a ready-made event. An unknown level is answered with this warning and not with a failed
// status, unless the write itself fails.
constexpr std::string_view kUnknownLevel =
    R"({"event":"write_logs","data":{"warning":"unknown_level"}})";

Status handleWriteLogs(const Context& ctx, const Deps& d, const p::WriteLogs& v) {
  // The position in this table is cast to logs::Level, so its order must match the enum's values:
  // "warn" matches the third name and gives level 2. Inserting a name or reordering the enum on
  // one side only would start the stream at the wrong level.
  static constexpr std::string_view names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  for (size_t i = 0; i < std::size(names); ++i) {
    // Letter case is ignored, so "Info" and "INFO" select the same level.
    if (common::EqualFold(v.level, names[i])) {
      d.logControl->Start(ctx, static_cast<logs::Level>(i));
      return Ok();
    }
  }
  return writeText(d, kUnknownLevel, "write unknown level warning");
}

// --- the generic entry -------------------------------------------------------------------

enum class right { none, transmit };

// Turns a typed handler into the uniform command stored in the registry. The payload type and the
// handler are template arguments, so each pair gets its own function, and a handler whose payload
// type does not match T fails to compile.
template <typename T, auto handler>
command entry(std::string_view name, right needs = right::none) {
  // The name is captured as a view, not copied, so it must outlive the registry; string literals
  // do. Deps arrives with each call, so an entry holds no session state.
  return [name, needs](const Context& ctx, const Deps& d, std::string_view data) -> Status {
    T payload{};
    // Decoding and the address check come before everything else. Handlers rely on this: they pass
    // v.r() and v.ch() straight to receiverControl and Modem without testing them. A malformed
    // payload is therefore an error even for a session that may not transmit.
    if (auto st = decode(data, payload); !st) return st;
    if (auto st = validateAddress(payload, d); !st) return st;
    // Keying the radio is refused here, for every path that keys it, not in each handler.
    if (needs == right::transmit && !d.restrictions.txEnabled) {
      logs::Warnf("DataHandler:%s:tx disabled for this session", name);
      // The refusal is logged but reported as success, so the client sees no error for it.
      return Ok();
    }
    // Handlers come in two shapes: those that start streams, connections or tasks take the context
    // first, the others only Deps and the payload. The right call is picked at compile time, and a
    // handler fitting neither shape does not build.
    if constexpr (std::is_invocable_v<decltype(handler), const Context&, const Deps&, const T&>) {
      return handler(ctx, d, payload);
    } else {
      return handler(d, payload);
    }
  };
}

template <typename T, auto handler>
void add(Registry& r, std::string_view name, right needs = right::none) {
  // In a map with unique keys, emplace keeps the first entry and ignores a later one with the same
  // name, so a duplicated name would go unnoticed here.
  r.emplace(std::string(name), entry<T, handler>(name, needs));
}

// Each line ties a command name on the wire to a payload type and its handler. The names are part
// of the protocol, and some differ from the type's name, as "fps" for SpectrumFPS or "osc" for
// OSC. The order of the lines carries no meaning.
Registry build() {
  Registry r;
  // With no third argument the right defaults to none, and such a command runs whatever the
  // session's transmit setting.
  add<p::Pong, handlePong>(r, "pong");
  add<p::StatsSubscribe, handleStatsSubscribe>(r, "p2p_stats_subscribe");
  add<p::Stop, handleStop>(r, "stop");
  add<p::AvailableSampleRates, handleAvailableSampleRates>(r, "available_sample_rates");
  add<p::Heterodyne, handleHeterodyne>(r, "heterodyne");
  add<p::NoiseBlanker, handleNoiseBlanker>(r, "noise_blanker_enable");
  add<p::NoiseBlankerParams, handleNoiseBlankerParams>(r, "noise_blanker_params");
  add<p::LowPassFilter, handleLowPassFilter>(r, "lpf");
  add<p::LowNoiseAmplifier, handleLowNoiseAmplifier>(r, "low_noise_amplifier_enable");
  add<p::SpectrumFPS, handleSpectrumFps>(r, "fps");
  add<p::SpectrumWidth, handleSpectrumWidth>(r, "spectrum_width");
  add<p::Preamp, handlePreamp>(r, "preamp");
  add<p::DeviceInfo, handleDeviceInfo>(r, "device_info");
  add<p::SquelchEnable, handleSquelchEnable>(r, "squelch_enable");
  add<p::WfmStereo, handleWfmStereo>(r, "wfm_stereo");
  add<p::WfmState, handleWfmState>(r, "wfm_state");
  add<p::SquelchThreshold, handleSquelchThreshold>(r, "squelch_threshold");
  add<p::EXTRef, handleExtRef>(r, "ext_ref");
  add<p::EXTCtrl, handleExtCtrl>(r, "ext_ctrl");
  add<p::AntennaSwitchRx, handleAntennaSwitchRx>(r, "antenna_switch_rx");
  add<p::NotchFilter, handleNotchFilter>(r, "notch_filters_enable");
  add<p::NotchFilterParams, handleNotchFilterParams>(r, "notch_filter_params");
  add<p::AudioBitrate, handleAudioBitrate>(r, "audio_bitrate");
  add<p::AudioFormat, handleAudioFormat>(r, "audio_format");
  add<p::AudioFlacBlock, handleAudioFlacBlock>(r, "audio_flac_block");
  add<p::AudioFlacLevel, handleAudioFlacLevel>(r, "audio_flac_level");
  add<p::EnableTx, handleEnableTx>(r, "tx_enable");
  add<p::TxFrequency, handleTxFrequency>(r, "tx_frequency");
  add<p::TxPower, handleTxPower>(r, "tx_power");
  add<p::AntennaSwitchTx, handleAntennaSwitchTx>(r, "antenna_switch_tx");
  add<p::TxBuffering, handleTxBuffering>(r, "tx_buffering");
  add<p::AGCGain, handleAGCGain>(r, "agc_gain");
  add<p::TxPowerCoeff, handleTxPowerCoeff>(r, "tx_power_cf");
  add<p::TRXDelays, handleTRXDelays>(r, "trx_delays");
  // Marked with right::transmit, so with txEnabled false the driver does not get this key command.
  add<p::PAKey, handlePAKey>(r, "pa_key", right::transmit);
  add<p::CwSigns, handleCwSigns>(r, "cw_core_signs", right::transmit);
  add<p::ThermostatCmd, handleThermostat>(r, "thermostat");
  add<p::CwExt, handleCwExt>(r, "cw_ext_key", right::transmit);
  add<p::AtuParam, handleAtuParam>(r, "atu_param");
  add<p::AtuEnabled, handleAtuEnabled>(r, "atu_enabled");
  add<p::MsgToRotator, handleMsgToRotator>(r, "msg_to_rotator");
  add<p::Echo, handleEcho>(r, "echo");
  add<p::AtuAvailable, handleAtuAvailable>(r, "atu_available");
  add<p::AtuStartTune, handleAtuStartTune>(r, "atu_start_tune", right::transmit);
  // Stopping needs no right, unlike starting a tune, so a session that may not transmit can still
  // end one.
  add<p::AtuStopTune, handleAtuStopTune>(r, "atu_stop_tune");
  add<p::DisconnectRotator, handleDisconnectRotator>(r, "disconnect_rotator");
  add<p::StopLogs, handleStopLogs>(r, "stop_logs");
  add<p::Start, handleStart>(r, "start");
  add<p::StreamIq, handleStreamIq>(r, "stream_iq");
  add<p::Filter, handleFilter>(r, "filter");
  add<p::Modulation, handleModulation>(r, "modulation");
  add<p::CTCSSEnable, handleCTCSSEnable>(r, "ctcss_enable");
  add<p::CTCSSIndex, handleCTCSSIndex>(r, "ctcss_index");
  add<p::AGCParams, handleAGCParams>(r, "agc_params");
  add<p::SampleRate, handleSampleRate>(r, "sample_rate");
  // The wire name covers channel B only, while the payload still carries a channel number; the
  // handler refuses anything but 1.
  add<p::ChannelEnable, handleChannelEnable>(r, "channel_b_enable");
  add<p::OSC, handleOSC>(r, "osc");
  add<p::ReceiverEnable, handleReceiverEnable>(r, "receiver_enable");
  add<p::BandscopeEnable, handleBandscopeEnable>(r, "bandscope_enable");
  add<p::BandscopeParams, handleBandscopeParams>(r, "bandscope_params");
  add<p::BandscopeWidth, handleBandscopeWidth>(r, "bandscope_width");
  add<p::BandscopeFps, handleBandscopeFps>(r, "bandscope_fps");
  add<p::BandscopeState, handleBandscopeState>(r, "bandscope_state");
  add<p::VeskInfo, handleVeskInfo>(r, "vesk_info");
  add<p::Capabilities, handleCapabilities>(r, "capabilities");
  add<p::ReceiversState, handleReceiversState>(r, "receivers_state");
  add<p::RxGain, handleRxGain>(r, "rx_gain");
  add<p::NarrowFrequencyModulationParams, handleNFMParams>(r, "nfm_param");
  add<p::AmplitudeModulationParams, handleAmParams>(r, "am_param");
  add<p::LowerSideBandParams, handleLsbParams>(r, "lsb_param");
  add<p::UpperSideBandParams, handleUsbParams>(r, "usb_param");
  add<p::DigitalLowParams, handleDigLParams>(r, "digl_param");
  add<p::DigitalUpperParams, handleDigUParams>(r, "digu_param");
  add<p::CwParams, handleCwParams>(r, "cw_param");
  add<p::ConnectRotator, handleConnectRotator>(r, "connect_rotator");
  add<p::WriteLogs, handleWriteLogs>(r, "write_logs");
  return r;
}

}  // namespace

// Built on the first call and kept for the life of the program. Initialisation of a function-local
// static is thread-safe, and the table is const afterwards, so sessions can share it and hold
// references to its entries.
const Registry& registry() {
  static const Registry r = build();
  return r;
}

}  // namespace vesk::client::user::dataHandler
