#pragma once
// The commands that change what the radio streams and how a receiver hears it: the sample rate,
// the bandscope view, the receiver set, a receiver's tuning and band edges and its wide-FM
// stereo, with the state events they answer (receivers_state, bandscope_state, wfm_state, rds).
// The receiver set lives twice, in the stream storage and in the driver, and the bandscope view
// in the bandscope stream and in the driver; every handler here leaves each pair in step.
// Thread-safety: run on the one command task, like every handler.

#include <cstdint>
#include <tuple>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/user/dataHandler/deps.hpp"
#include "vesk/internal/client/user/dataHandler/payloads.hpp"

namespace vesk::client::user::dataHandler {

inline const common::Error errNoBandscope{"device has no bandscope"};
inline const common::Error errBandscopeUnavailable{"bandscope DDC is taken by a receiver"};

// --- sample rate ---
// Stops a streaming radio, moves filters, driver and streams to the rate, switches off the
// receivers the rate cannot carry (answering receivers_state then) and restarts the radio.
common::Status handleSampleRate(const common::Context& ctx, const Deps& d,
                                const payload::SampleRate& v);

// --- bandscope ---
// The view as the stream stores it (clamped into receiver 0's zone) goes to the radio, never
// the raw request.
device::streams::BandscopeView applyBandscope(Driver& setter,
                                              device::streams::BandscopeStreams& bandscope,
                                              bool enabled, double frequencyHz, uint8_t decimate);
common::Status sendBandscopeState(Driver& driver, Storage& streams, device::outbox::Outbox& out);
// After receiver 0 was tuned to frequencyHz: a view that left for another zone reaches the radio
// and the user.
common::Status followReceiver(Driver& driver, Storage& streams, device::outbox::Outbox& out,
                              double frequencyHz);
// Before the receiver set grows to `channels`: a bandscope that would lose its DDC to a receiver
// is switched off, so that no restart tells the radio to stream it. Reports whether it was.
bool yieldBandscope(const Deps& d, int channels);
// Undoes yieldBandscope after the driver refused the receiver set.
void resumeBandscope(const common::Context& ctx, const Deps& d);

common::Status handleBandscopeEnable(const common::Context& ctx, const Deps& d,
                                     const payload::BandscopeEnable& v);
common::Status handleBandscopeParams(const Deps& d, const payload::BandscopeParams& v);
common::Status handleBandscopeWidth(const Deps& d, const payload::BandscopeWidth& v);
common::Status handleBandscopeFps(const Deps& d, const payload::BandscopeFps& v);
common::Status handleBandscopeState(const Deps& d, const payload::BandscopeState&);

// --- receivers ---
// The receivers_state event: every receiver's flag in index order, and the channel count.
struct receiversState {
  std::vector<bool> enabled;
  int channels = 0;
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("enabled", &receiversState::enabled),
                      Field("channels", &receiversState::channels));
  }
};

common::Status sendReceiversState(Storage& streams, device::outbox::Outbox& out);
// Only logs, when a receiver other than 0 is tuned into another Nyquist zone of the wideband
// sampler than receiver 0.
void warnNyquist(const Deps& d, int receiver, double frequencyHz);

common::Status handleOSC(const Deps& d, const payload::OSC& v);
common::Status handleReceiverEnable(const common::Context& ctx, const Deps& d,
                                    const payload::ReceiverEnable& v);
common::Status handleChannelEnable(const common::Context& ctx, const Deps& d,
                                   const payload::ChannelEnable& v);
common::Status handleReceiversState(const Deps& d, const payload::ReceiversState&);
common::Status handleFilter(const Deps& d, const payload::Filter& v);
common::Status handleWfmStereo(const Deps& d, const payload::WfmStereo& v);
common::Status handleWfmState(const Deps& d, const payload::WfmState& v);

}  // namespace vesk::client::user::dataHandler
