/*
 * Gives each command's data a plain struct whose static JsonFields ties JSON keys to members, and
 * the JSON library walks that tuple to read or write the record. Records aimed at a receiver or
 * channel inherit an address and add its fields through addressedFields. Commands of equal shape
 * are aliases of one struct, so a field added to it appears in each of them, and the aliases
 * cannot be told apart by overloading. Nothing here checks ranges or how fields relate; that is
 * left to the code that takes the record. The two records without JsonFields get their Codec
 * specializations at the end.
 */
#pragma once
// The payload records of the 76 user commands, one per command, with their JSON keys. A command's
// "data" decodes into its record with the strict reading of common/json; absent keys stay zero and
// no key is mandatory. The records that target a receiver start with their address.
// Two records read themselves: Echo keeps the whole data as its JSON text, and CwSigns reads a
// JSON list of signs, not an object around it.
// Thread-safety: values.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.hpp"
#include "vesk/internal/client/user/dataHandler/address.hpp"

namespace vesk::client::user::dataHandler::payload {

// Records with the same fields share one type; the command names keep their own names.

struct Pong {
  int64_t timestamp = 0;

  // The string is the key the user sends and the member pointer is where its value lands. A member
  // can be renamed freely, but changing the string changes the protocol.
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("timestamp", &Pong::timestamp));
  }
};

// Shared with BandscopeEnable, whose data is therefore {"value":true} and not "enabled" as in most
// other switches.
struct StatsSubscribe {
  bool value = false;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("value", &StatsSubscribe::value));
  }
};

// The record for commands that carry no fields. The empty tuple leaves nothing to decode; many
// query and action commands below are aliases of it.
struct Stop {
  static constexpr auto JsonFields() { return std::tuple<>(); }
};

using AvailableSampleRates = Stop;
struct Heterodyne : ChannelAddress {
  double frequency = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    // addressedFields brings in the keys of the base. A plain std::tuple here would still compile
    // but leave the receiver and channel out of the JSON.
    return addressedFields<ChannelAddress>(Field("frequency", &Heterodyne::frequency));
  }
};

// A switch for one receiver, such as {"receiver":1,"enabled":true}. NotchFilter, StreamIq,
// CTCSSEnable and ReceiverEnable are the same type, so a change made for the blanker reaches them
// too.
struct NoiseBlanker : ReceiverAddress {
  bool enabled = false;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ReceiverAddress>(Field("enabled", &NoiseBlanker::enabled));
  }
};

struct NoiseBlankerParams : ReceiverAddress {
  double threshold = 0;
  double pulseWidth = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ReceiverAddress>(Field("threshold", &NoiseBlankerParams::threshold),
                                            Field("pulse_width", &NoiseBlankerParams::pulseWidth));
  }
};

struct LowPassFilter {
  // A number and not a flag, so values beyond 0 and 1 can arrive.
  int state = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("state", &LowPassFilter::state));
  }
};

// A switch without an address. EXTRef, EnableTx and AtuEnabled share it.
struct LowNoiseAmplifier {
  bool enabled = false;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("enabled", &LowNoiseAmplifier::enabled));
  }
};

// One unsigned number, also used for SpectrumWidth, TxPower, BandscopeWidth and BandscopeFps. A
// missing value reads as 0, the same as a 0 that was sent.
struct SpectrumFPS {
  uint32_t value = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("value", &SpectrumFPS::value));
  }
};

using SpectrumWidth = SpectrumFPS;
// One floating-point number without an address, shared by TxFrequency, TxBuffering, TxPowerCoeff
// and RxGain. The record does not tell which unit or range applies; that depends on the command.
struct Preamp {
  double value = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("value", &Preamp::value));
  }
};

using DeviceInfo = Stop;
// A switch for one channel of a receiver, such as {"receiver":0,"channel":0,"enabled":true}.
// WfmStereo and ChannelEnable use it as well.
struct SquelchEnable : ChannelAddress {
  bool enabled = false;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ChannelAddress>(Field("enabled", &SquelchEnable::enabled));
  }
};

using WfmStereo = SquelchEnable;
// Names a channel and nothing more, so the address fields are the whole record.
struct WfmState : ChannelAddress {
  static constexpr auto JsonFields() { return addressedFields<ChannelAddress>(); }
};

// Shared with AGCGain, which is thereby addressed to a channel, while AGCParams is addressed to a
// receiver.
struct SquelchThreshold : ChannelAddress {
  double value = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ChannelAddress>(Field("value", &SquelchThreshold::value));
  }
};

using EXTRef = LowNoiseAmplifier;
struct EXTCtrl {
  // Eight bits each, so 0 to 255.
  uint8_t rxExtCtrl = 0;
  uint8_t txExtCtrl = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("rx_ext_ctrl", &EXTCtrl::rxExtCtrl),
                      Field("tx_ext_ctrl", &EXTCtrl::txExtCtrl));
  }
};

// Both names are free text here and empty when their key is absent. AntennaSwitchTx is the same
// type, so the record itself does not say which direction is meant.
struct AntennaSwitchRx {
  std::string band;
  std::string connector;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("band", &AntennaSwitchRx::band),
                      Field("connector", &AntennaSwitchRx::connector));
  }
};

using NotchFilter = NoiseBlanker;
// Describes one notch completely. A message without "index" carries 0 and one without "enabled"
// carries false, and neither can be told from the same value sent on purpose.
struct NotchFilterParams : ReceiverAddress {
  uint64_t index = 0;
  bool enabled = false;
  double frequency = 0;
  double width = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ReceiverAddress>(Field("index", &NotchFilterParams::index),
                                            Field("enabled", &NotchFilterParams::enabled),
                                            Field("frequency", &NotchFilterParams::frequency),
                                            Field("width", &NotchFilterParams::width));
  }
};

struct AudioBitrate {
  uint64_t value = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("value", &AudioBitrate::value));
  }
};

struct AudioFormat : ReceiverAddress {
  std::string codec;
  // Signed, so zero and negative numbers can reach the code that sets up the audio.
  int sampleRate = 0;
  int channels = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ReceiverAddress>(Field("codec", &AudioFormat::codec),
                                            Field("sample_rate", &AudioFormat::sampleRate),
                                            Field("channels", &AudioFormat::channels));
  }
};

// AudioFlacLevel shares this type; the two commands differ by name alone.
struct AudioFlacBlock : ReceiverAddress {
  int value = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ReceiverAddress>(Field("value", &AudioFlacBlock::value));
  }
};

using AudioFlacLevel = AudioFlacBlock;
using EnableTx = LowNoiseAmplifier;
using TxFrequency = Preamp;
using TxPower = SpectrumFPS;
using AntennaSwitchTx = AntennaSwitchRx;
using TxBuffering = Preamp;
using AGCGain = SquelchThreshold;
using TxPowerCoeff = Preamp;
struct TRXDelays {
  // Two members of the same type: exchanging them in JsonFields would compile and silently swap
  // the delays.
  uint64_t rx2tx = 0;
  uint64_t tx2rx = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("rx2tx", &TRXDelays::rx2tx), Field("tx2rx", &TRXDelays::tx2rx));
  }
};

struct PAKey {
  uint8_t value = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("value", &PAKey::value));
  }
};

struct ThermostatCmd {
  bool enabled = false;
  // Each end fits 0 to 65535, but their order is not checked: from may be larger than to.
  uint16_t from = 0;
  uint16_t to = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("enabled", &ThermostatCmd::enabled),
                      Field("from", &ThermostatCmd::from), Field("to", &ThermostatCmd::to));
  }
};

struct CwExt {
  bool pressed = false;
  int ms = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("pressed", &CwExt::pressed), Field("ms", &CwExt::ms));
  }
};

// Optional members keep "not sent" apart from zero: {"l":0} sets l to 0 and leaves c and direct
// empty. With plain integers, a message about one value would look as if it also set the other two
// to 0.
struct AtuParam {
  std::optional<int> l;
  std::optional<int> c;
  std::optional<int> direct;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("l", &AtuParam::l), Field("c", &AtuParam::c),
                      Field("direct", &AtuParam::direct));
  }
};

using AtuEnabled = LowNoiseAmplifier;
struct MsgToRotator {
  // Kept as JSON text, so the message may have a shape this program does not know.
  common::json::Raw message;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("message", &MsgToRotator::message));
  }
};

using AtuAvailable = Stop;
using AtuStartTune = Stop;
using AtuStopTune = Stop;
using DisconnectRotator = Stop;
using StopLogs = Stop;
using Start = Stop;
using StreamIq = NoiseBlanker;
// The two edges arrive together, and nothing here requires low to be below high.
struct Filter : ChannelAddress {
  double low = 0;
  double high = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ChannelAddress>(Field("low", &Filter::low),
                                           Field("high", &Filter::high));
  }
};

struct Modulation : ReceiverAddress {
  // Unsigned, so the member cannot hold a negative state.
  uint64_t state = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ReceiverAddress>(Field("state", &Modulation::state));
  }
};

using CTCSSEnable = NoiseBlanker;
struct CTCSSIndex : ReceiverAddress {
  uint64_t value = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ReceiverAddress>(Field("value", &CTCSSIndex::value));
  }
};

// The switch travels with the timing values, so a message that changes only "attack" carries zeros
// for the other times and enabled = false.
struct AGCParams : ReceiverAddress {
  double attack = 0;
  double decay = 0;
  double hangTime = 0;
  bool enabled = false;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ReceiverAddress>(
        Field("attack", &AGCParams::attack), Field("decay", &AGCParams::decay),
        Field("hang_time", &AGCParams::hangTime), Field("enabled", &AGCParams::enabled));
  }
};

// The value is an index into the device's rate list, not a rate: with 48000, 96000 and 192000 on
// offer, 2 means 192000. It is signed so that -1 decodes and the handler can refuse it with its
// own message, as it does for 3.
struct SampleRate {
  int value = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("value", &SampleRate::value));
  }
};

using ChannelEnable = SquelchEnable;
struct OSC : ReceiverAddress {
  double value = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return addressedFields<ReceiverAddress>(Field("value", &OSC::value));
  }
};

using ReceiverEnable = NoiseBlanker;
using BandscopeEnable = StatsSubscribe;
// A request, not the resulting view: the bandscope stream clamps it into receiver 0's zone, and
// the stored view is what goes to the radio.
struct BandscopeParams {
  double frequency = 0;
  uint8_t decimate = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("frequency", &BandscopeParams::frequency),
                      Field("decimate", &BandscopeParams::decimate));
  }
};

using BandscopeWidth = SpectrumFPS;
using BandscopeFps = SpectrumFPS;
using BandscopeState = Stop;
using VeskInfo = Stop;
using Capabilities = Stop;
using ReceiversState = Stop;
using RxGain = Preamp;
struct NarrowFrequencyModulationParams {
  double deviation = 0;
  double cutOffFrequency = 0;
  // Read as a floating-point number like its neighbours, so the member can hold a fraction.
  double taps = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("deviation", &NarrowFrequencyModulationParams::deviation),
                      Field("cut_off_frequency", &NarrowFrequencyModulationParams::cutOffFrequency),
                      Field("taps", &NarrowFrequencyModulationParams::taps));
  }
};

struct AmplitudeModulationParams {
  double coeffModulation = 0;
  double cutOffFrequency = 0;
  double taps = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("coeff_modulation", &AmplitudeModulationParams::coeffModulation),
                      Field("cut_off_frequency", &AmplitudeModulationParams::cutOffFrequency),
                      Field("taps", &AmplitudeModulationParams::taps));
  }
};

struct LowerSideBandParams {
  double low = 0;
  double high = 0;
  double taps = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("low", &LowerSideBandParams::low),
                      Field("high", &LowerSideBandParams::high),
                      Field("taps", &LowerSideBandParams::taps));
  }
};

// The lower side band's fields plus an offset. Both digital modes are aliases, so DigitalLowParams
// has the offset too, although LowerSideBandParams does not.
struct UpperSideBandParams {
  double low = 0;
  double high = 0;
  double taps = 0;
  double offset = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(
        Field("low", &UpperSideBandParams::low), Field("high", &UpperSideBandParams::high),
        Field("taps", &UpperSideBandParams::taps), Field("offset", &UpperSideBandParams::offset));
  }
};

using DigitalLowParams = UpperSideBandParams;
using DigitalUpperParams = UpperSideBandParams;
// The keyer settings as one set. A key left out arrives as 0 or false, not as "unchanged", so a
// sender that wants to change the speed alone still has to send the rest.
struct CwParams {
  bool enabled = false;
  bool breakInEnabled = false;
  uint32_t breakInTimeout = 0;
  uint32_t cwPttDelay = 0;
  uint32_t pitch = 0;
  uint32_t dot = 0;
  uint32_t dash = 0;
  uint32_t dashDotPause = 0;
  uint32_t pause = 0;
  uint32_t ramp = 0;
  bool iambic = false;
  bool reversePaddle = false;
  bool typeB = false;
  uint32_t speed = 0;
  uint32_t macrosSpeed = 0;
  uint32_t macrosDelay = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(
        Field("enabled", &CwParams::enabled), Field("break_in_enabled", &CwParams::breakInEnabled),
        Field("break_in_timeout", &CwParams::breakInTimeout),
        Field("cw_ptt_delay", &CwParams::cwPttDelay), Field("pitch", &CwParams::pitch),
        Field("dot", &CwParams::dot), Field("dash", &CwParams::dash),
        Field("dash_dot_pause", &CwParams::dashDotPause), Field("pause", &CwParams::pause),
        Field("ramp", &CwParams::ramp), Field("iambic", &CwParams::iambic),
        Field("reverse_paddle", &CwParams::reversePaddle), Field("type_b", &CwParams::typeB),
        Field("speed", &CwParams::speed), Field("macros_speed", &CwParams::macrosSpeed),
        Field("macros_delay", &CwParams::macrosDelay));
  }
};

struct ConnectRotator {
  std::string url;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("url", &ConnectRotator::url));
  }
};

// The level is still text here; an absent key leaves it empty.
struct WriteLogs {
  std::string level;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("level", &WriteLogs::level));
  }
};

// The whole data of an echo, byte for byte, whatever its JSON type.
struct Echo {
  common::json::Raw data;
};

// One Morse sign to key.
struct Sign {
  int state = 0;
  int type = 0;
  int time = 0;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("state", &Sign::state), Field("type", &Sign::type),
                      Field("time", &Sign::time));
  }
};

// The data is a JSON list of signs; null gives an empty list.
struct CwSigns {
  // Wrapping the vector gives the command a type of its own, on which the Codec below can be
  // specialized.
  std::vector<Sign> signs;
};

}  // namespace vesk::client::user::dataHandler::payload

// Stands outside the payload namespace, because a specialization must be declared in a namespace
// that encloses its template. It also has to come before the first use that would instantiate
// Codec for Echo.
template <>
struct common::json::Codec<vesk::client::user::dataHandler::payload::Echo> {
  static void Read(Reader& r, vesk::client::user::dataHandler::payload::Echo& out) {
    // Takes the next value as text without decoding it and copies it into a string of its own, so
    // an object, a number or a list passes alike.
    out.data = Raw(std::string(r.RawValue()));
  }
  static void Write(Writer& w, const vesk::client::user::dataHandler::payload::Echo& v) {
    // Puts the kept text out as it is; quoting it as a JSON string would change what the user gets
    // back.
    w.RawText(v.data.Text());
  }
};

template <>
struct common::json::Codec<vesk::client::user::dataHandler::payload::CwSigns> {
  static void Read(Reader& r, vesk::client::user::dataHandler::payload::CwSigns& out) {
    // Reads straight into the vector, each element through Sign::JsonFields:
    // [{"state":1,"type":0,"time":60}] gives one sign, with no key around the list.
    detail::Read(r, out.signs);
  }
  static void Write(Writer& w, const vesk::client::user::dataHandler::payload::CwSigns& v) {
    // Writes the bare list again, so the output has the form that Read accepts.
    detail::Write(w, v.signs);
  }
};
