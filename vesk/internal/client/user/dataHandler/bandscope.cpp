// The bandscope commands and the bandscope_state event. The bandscope shares the radio's DDCs
// with the receivers, so it is available only while the receiver channels leave one free.

#include <cstdint>
#include <string>
#include <tuple>

#include "common/format.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/receiver_commands.hpp"

namespace vesk::client::user::dataHandler {
namespace {

using device::streams::BandscopeStreams;
using device::streams::BandscopeView;

// The defaults are what a device without a bandscope reports; only the bandwidth is filled in for
// it.
struct bandscopeState {
  bool available = false;
  bool enabled = false;
  double frequency = 0;
  uint8_t decimate = 0;
  double bandwidth = 0;
  double low = 0;
  double high = 0;
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("available", &bandscopeState::available),
                      Field("enabled", &bandscopeState::enabled),
                      Field("frequency", &bandscopeState::frequency),
                      Field("decimate", &bandscopeState::decimate),
                      Field("bandwidth", &bandscopeState::bandwidth),
                      Field("low", &bandscopeState::low), Field("high", &bandscopeState::high));
  }
};

// Judged by the number of receiver channels in use now, so the answer can change as channels are
// added or removed.
bool available(const Driver& driver, Storage& streams) {
  return driver.Capabilities().Bandscope.Available(streams.Channels());
}

// The bandscope stream's setter, with the commands' refusal of 0.
common::Status setPositive(const Deps& d, uint32_t value, std::string_view what,
                           void (BandscopeStreams::*set)(uint32_t)) {
  // A missing bandscope is reported before the value is checked, so a width of 0 on such a device
  // gives errNoBandscope.
  auto b = d.streams->Bandscope();
  if (!b) return common::Fail(errNoBandscope);
  if (value == 0) return common::Fail(common::Errorf("bandscope %s must be above 0", what));
  ((*b).*set)(value);
  return common::Ok();
}

}  // namespace

// Stores the view first and then programs the driver from what SetView returned, not from the
// arguments, so radio and stream agree on the same values. It neither starts nor stops the stream;
// callers that change the enabled flag do that themselves.
BandscopeView applyBandscope(Driver& setter, BandscopeStreams& bandscope, bool enabled,
                             double frequencyHz, uint8_t decimate) {
  const BandscopeView stored = bandscope.SetView({enabled, frequencyHz, decimate});
  setter.SetBandscope(stored.Enabled, stored.Frequency, stored.Decimate);
  return stored;
}

// Reads the stored view afresh on each call, so callers must apply their change before sending.
common::Status sendBandscopeState(Driver& driver, Storage& streams, device::outbox::Outbox& out) {
  bandscopeState s;
  s.bandwidth = driver.Capabilities().Bandscope.Bandwidth;
  if (auto b = streams.Bandscope()) {
    s.available = available(driver, streams);
    const BandscopeView view = b->View();
    s.enabled = view.Enabled;
    s.frequency = view.Frequency;
    s.decimate = view.Decimate;
    std::tie(s.low, s.high) = b->Limits();
  }
  return sendEvent(out, "bandscope_state", s);
}

// Lets the bandscope follow a receiver's frequency. The driver is programmed and the event sent
// only when the view actually moved; a device without a bandscope, or a view that stays put,
// counts as success with nothing sent.
common::Status followReceiver(Driver& driver, Storage& streams, device::outbox::Outbox& out,
                              double frequencyHz) {
  auto b = streams.Bandscope();
  if (!b) return common::Ok();
  const auto [view, moved] = b->FollowReceiver(frequencyHz);
  if (!moved) return common::Ok();
  driver.SetBandscope(view.Enabled, view.Frequency, view.Decimate);
  return sendBandscopeState(driver, streams, out);
}

// Gives up the bandscope's DDC when the given channel count would leave none free. The count is a
// parameter, so a caller can ask about a count other than the current one. Returns true only if a
// running bandscope was turned off here; no event is sent, so reporting the change is left to the
// caller.
bool yieldBandscope(const Deps& d, int channels) {
  auto b = d.streams->Bandscope();
  if (!b) return false;
  const BandscopeView view = b->View();
  if (!view.Enabled || d.driver->Capabilities().Bandscope.Available(channels)) return false;
  // Only the enabled flag changes; frequency and decimation stay stored, and resumeBandscope picks
  // them up again.
  applyBandscope(*d.driver, *b, false, view.Frequency, view.Decimate);
  b->Stop();
  return true;
}

// Undoes yieldBandscope with the view it left stored. It checks neither that a bandscope exists
// nor that a DDC is free, so both must hold before the call.
void resumeBandscope(const common::Context& ctx, const Deps& d) {
  auto b = d.streams->Bandscope();
  const BandscopeView view = b->View();
  applyBandscope(*d.driver, *b, true, view.Frequency, view.Decimate);
  b->Start(ctx);
}

common::Status handleBandscopeEnable(const common::Context& ctx, const Deps& d,
                                     const payload::BandscopeEnable& v) {
  auto b = d.streams->Bandscope();
  if (!b) return common::Fail(errNoBandscope);
  // Only enabling needs a free DDC; turning the bandscope off is always let through.
  if (v.value && !available(*d.driver, *d.streams)) {
    // The user gets the current state even though the command fails. If that send fails too, both
    // messages are joined, and the result still wraps errBandscopeUnavailable so callers can match
    // it.
    if (auto st = sendBandscopeState(*d.driver, *d.streams, *d.out); !st) {
      return common::Fail(
          common::WrapWith(errBandscopeUnavailable.Message() + "\n" + st.error().Message(),
                           errBandscopeUnavailable));
    }
    return common::Fail(errBandscopeUnavailable);
  }
  const BandscopeView current = b->View();
  // The radio is switched before the stream starts or stops, with the stored frequency and
  // decimation unchanged.
  applyBandscope(*d.driver, *b, v.value, current.Frequency, current.Decimate);
  if (v.value) {
    b->Start(ctx);
  } else {
    b->Stop();
  }
  return sendBandscopeState(*d.driver, *d.streams, *d.out);
}

// Keeps the enabled flag as it is, so the parameters can be set while the bandscope is off and
// apply once it is enabled.
common::Status handleBandscopeParams(const Deps& d, const payload::BandscopeParams& v) {
  auto b = d.streams->Bandscope();
  if (!b) return common::Fail(errNoBandscope);
  applyBandscope(*d.driver, *b, b->View().Enabled, v.frequency, v.decimate);
  return sendBandscopeState(*d.driver, *d.streams, *d.out);
}

// Unlike enable and params, width and fps send no bandscope_state event, whose fields include
// neither.
common::Status handleBandscopeWidth(const Deps& d, const payload::BandscopeWidth& v) {
  return setPositive(d, v.value, "width", &BandscopeStreams::SetWidth);
}

common::Status handleBandscopeFps(const Deps& d, const payload::BandscopeFps& v) {
  return setPositive(d, v.value, "fps", &BandscopeStreams::SetFps);
}

common::Status handleBandscopeState(const Deps& d, const payload::BandscopeState&) {
  return sendBandscopeState(*d.driver, *d.streams, *d.out);
}

}  // namespace vesk::client::user::dataHandler
