/*
 * Turns receiver state into JSON event texts and queues them for wide-FM reception when something
 * changed. Each event overload goes through encode, which wraps the record with its name; poll
 * compares the demodulator's state with what it last saw, builds the text and hands it to send.
 * The Fields specializations tell the encoder which members to write under which keys.
 */
#include "vesk/internal/device/streams/receive/broadcast.hpp"

#include <tuple>

#include "common/json/json.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {
namespace {

template <typename T>
struct envelope {
  std::string event;
  T data;
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("event", &envelope::event), Field("data", &envelope::data));
  }
};

template <typename T>
std::string encode(std::string_view name, const T& data) {
  auto text = common::json::Encode(envelope<T>{std::string(name), data});
  if (!text) {
    // Failure is reported through an empty text, so callers need no error path of their own.
    logs::Errorf("streams:event:marshal %s: %v", name, text.error());
    return {};
  }
  return std::move(*text);
}

void send(ByteQueue& queue, const std::string& text) {
  if (!queue.TrySend(Bytes(text.begin(), text.end()))) {
    logs::Warnf("streams:broadcastWatch:send:json channel is full");
  }
}

}  // namespace
}  // namespace vesk::device::streams::receive

// The specializations must stand before the event overloads, since those are what instantiate
// encode for each record type and so need the field lists.
template <>
struct common::json::Fields<vesk::device::streams::receive::SmeterData> {
  using T = vesk::device::streams::receive::SmeterData;
  static constexpr auto value = std::tuple(
      Field("receiver", &T::receiver), Field("channel", &T::channel), Field("value", &T::value));
};
template <>
struct common::json::Fields<vesk::device::streams::receive::WfmStateData> {
  using T = vesk::device::streams::receive::WfmStateData;
  static constexpr auto value = std::tuple(
      Field("receiver", &T::receiver), Field("channel", &T::channel), Field("stereo", &T::stereo),
      Field("locked", &T::locked), Field("pilot", &T::pilot));
};
template <>
struct common::json::Fields<vesk::device::streams::receive::RdsData> {
  using T = vesk::device::streams::receive::RdsData;
  static constexpr auto value =
      std::tuple(Field("receiver", &T::receiver), Field("channel", &T::channel),
                 Field("pi", &T::pi), Field("station", &T::station), Field("text", &T::text));
};

namespace vesk::device::streams::receive {

std::string event(std::string_view name, const SmeterData& data) { return encode(name, data); }
std::string event(std::string_view name, const WfmStateData& data) { return encode(name, data); }
std::string event(std::string_view name, const RdsData& data) { return encode(name, data); }

std::string WfmStateEvent(const dsp::modem::Broadcast& b, int64_t receiver, int64_t channel) {
  return event("wfm_state",
               WfmStateData{receiver, channel, b.Stereo.Enabled, b.Stereo.Locked, b.Stereo.Pilot});
}

std::string RdsEvent(const dsp::modem::Broadcast& b, int64_t receiver, int64_t channel) {
  return event("rds", RdsData{receiver, channel, b.Station.PI, b.Station.Station, b.Station.Text});
}

void broadcastWatch::poll(const dsp::modem::demodulators::BroadcastReceiver& wfm, int64_t receiver,
                          int64_t channel, ByteQueue& queue) {
  const dsp::broadcast::Stereo pilot = wfm.Pilot();
  // Only the two flags are compared. The pilot level goes along in the event but does not cause
  // one, or a level that wavers from block to block would flood the queue.
  if (pilot.Enabled != enabled_ || pilot.Locked != locked_) {
    enabled_ = pilot.Enabled;
    locked_ = pilot.Locked;
    send(queue, event("wfm_state",
                      WfmStateData{receiver, channel, pilot.Enabled, pilot.Locked, pilot.Pilot}));
  }
  if (wfm.StationVersion() != version_) {
    // The station is copied only when it changed.
    const dsp::modem::Broadcast b = wfm.Broadcast();
    // The version comes from the copy itself, not from the check above, so it belongs to the
    // station data being sent.
    version_ = b.Version;
    send(queue, RdsEvent(b, receiver, channel));
  }
}

}  // namespace vesk::device::streams::receive
