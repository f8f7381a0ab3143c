// Receiver tuning and the receiver set: osc, receiver_enable, channel_b_enable, receivers_state,
// filter and the wide-FM stereo commands with their wfm_state and rds answers.

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "common/format.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/handler_support.hpp"
#include "vesk/internal/client/user/dataHandler/receiver_commands.hpp"
#include "vesk/internal/device/streams/receive/broadcast.hpp"

namespace vesk::client::user::dataHandler {
namespace {

// The stream's own event text, which is empty when the record cannot be encoded (logged there).
common::Status writeEvent(device::outbox::Outbox& out, std::string_view name,
                          const std::string& text) {
  // Empty text counts as a failed encode, so nothing goes on the wire and the caller gets an error
  // naming the event.
  if (text.empty()) return common::Fail(common::Errorf("marshal %s", name));
  if (auto st = out.WriteMessage(client::MessageType::Text, text); !st) {
    return common::Fail(common::Errorf("write %s: %w", name, st.error()));
  }
  return common::Ok();
}

// A modem without a broadcast decoder (not in wide-FM mode) reports the stereo setting the user
// asked for, no lock and no station.
common::Status sendWfmState(broadcastModem auto& modem, device::outbox::Outbox& out, int receiver,
                            int channel, bool withRds) {
  // Broadcast() is called once and its result fills both events, so wfm_state and rds cannot
  // disagree about whether a decoder exists.
  const auto [b, ok] = modem.Broadcast();
  device::streams::receive::WfmStateData state{receiver, channel,
                                               ok ? b.Stereo.Enabled : modem.Stereo(),
                                               ok && b.Stereo.Locked, ok ? b.Stereo.Pilot : 0};
  if (auto st = writeEvent(out, "wfm_state", device::streams::receive::event("wfm_state", state));
      !st) {
    return st;
  }
  // The rds event goes out only after wfm_state was written; a failed first write ends the answer.
  if (!withRds) return common::Ok();
  // Without a decoder the record keeps pi 0 and empty texts and is still sent, so a query that
  // asks for rds gets both events.
  device::streams::receive::RdsData rds{receiver, channel, 0, "", ""};
  if (ok) {
    rds.pi = b.Station.PI;
    rds.station = b.Station.Station;
    rds.text = b.Station.Text;
  }
  return writeEvent(out, "rds", device::streams::receive::event("rds", rds));
}

}  // namespace

common::Status sendReceiversState(Storage& streams, device::outbox::Outbox& out) {
  receiversState s;
  // Flags are pushed in index order, so enabled[i] belongs to receiver i, and receivers that are
  // off are listed too.
  for (int i = 0; i < streams.Receivers(); ++i) s.enabled.push_back(streams.Enabled(i));
  s.channels = streams.Channels();
  return sendEvent(out, "receivers_state", s);
}

void warnNyquist(const Deps& d, int receiver, double frequencyHz) {
  Driver& driver = *d.driver;
  const double bw = driver.Capabilities().Bandscope.Bandwidth;
  // Receiver 0 is the reference and is not compared with itself. Writing !(bw > 0) rejects zero,
  // negative and NaN widths alike before the divisions below.
  if (receiver == 0 || !(bw > 0)) return;
  // Zones are counted from 0 in steps of the bandwidth. With bw = 50 MHz, 60 MHz gives floor(1.2)
  // = 1 and 14 MHz gives 0, so that pair is logged. The result is only a warning: the tuning
  // stands.
  const double zone = std::floor(std::fabs(frequencyHz) / bw);
  const double zone0 = std::floor(std::fabs(driver.Frequency(0)) / bw);
  if (zone == zone0) return;
  logs::Warnf(
      "dataHandler:warnNyquist:receiver %d at %v Hz is in Nyquist zone %v, receiver 0 in %v",
      receiver, frequencyHz, zone, zone0);
}

common::Status handleOSC(const Deps& d, const payload::OSC& v) {
  const int r = v.r();
  d.driver->SetFrequency(r, v.value);
  warnNyquist(d, r, v.value);
  // The notch filters are told the new centre frequency, and the preamp coefficient is read after
  // SetFrequency, so it is the one the driver reports once retuned.
  d.receiverControl(r).Filters().SetNotchDDS(v.value);
  d.receiverControl(r).SetPreampCoeff(d.driver->CurrentPreampCoeff());
  if (r == 0) return followReceiver(*d.driver, *d.streams, *d.out, v.value);
  return common::Ok();
}

common::Status handleReceiverEnable(const common::Context& ctx, const Deps& d,
                                    const payload::ReceiverEnable& v) {
  const int r = v.r();
  Storage& streams = *d.streams;
  // Refused before any state is touched. Enabling receiver 0 passes and, if it is already on, just
  // yields the state answer.
  if (r == 0 && !v.enabled) return common::Fail("receiver 0 is always on");
  if (streams.Enabled(r) != v.enabled) {
    // The flag is flipped first because the channel count read next has to describe the new set;
    // that count is what the driver is asked for.
    streams.SetEnabled(r, v.enabled);
    const int n = streams.Channels();
    // The receiver wins its DDC; a refusal gives the bandscope back, as it gives the flag back.
    const bool yielded = yieldBandscope(d, n);
    if (auto st = d.driver->SetReceivers(n); !st) {
      streams.SetEnabled(r, !v.enabled);
      if (yielded) resumeBandscope(ctx, d);
      return common::Fail(common::Errorf("receiver %d: %w", r, st.error()));
    }
    // Storage takes the new count only once the driver has accepted it, and the receiver starts or
    // stops after that. While the driver is not started, only the flag and the count change.
    streams.SetChannels(n);
    if (d.driver->IsStarted()) {
      if (v.enabled) {
        streams.Receiver(r)->Start(ctx);
      } else {
        streams.Receiver(r)->Stop();
      }
    }
  }
  // The state is sent even when nothing changed, so a repeated command still gets its answer.
  if (auto st = sendReceiversState(streams, *d.out); !st) return st;
  if (!streams.Bandscope()) return common::Ok();
  return sendBandscopeState(*d.driver, streams, *d.out);
}

common::Status handleChannelEnable(const common::Context& ctx, const Deps& d,
                                   const payload::ChannelEnable& v) {
  if (v.ch() != 1) {
    return common::Fail("channel A runs with its receiver and is not switched by channel_b_enable");
  }
  d.receiverControl(v.r()).SetSubEnabled(ctx, v.enabled);
  return common::Ok();
}

common::Status handleReceiversState(const Deps& d, const payload::ReceiversState&) {
  return sendReceiversState(*d.streams, *d.out);
}

common::Status handleFilter(const Deps& d, const payload::Filter& v) {
  auto& bank = d.receiverControl(v.r()).Filters();
  const double lowest = d.minSampleRate();
  const double current = d.currentSampleRate();
  // The wide-FM channel filter takes its edges as fractions of the rate it runs at.
  bank.SetWfmBandwidth(v.low / current, v.high / current, v.ch() == 1 ? 1 : 0);
  const auto ch = static_cast<uint16_t>(v.ch());
  // These edges stay unscaled and go with the lowest sample rate, unlike the wide-FM edges above,
  // which are divided by the current one: 75000 at 384000 becomes about 0.195.
  bank.SetLow(v.low, ch, lowest);
  bank.SetHigh(v.high, ch, lowest);
  return common::Ok();
}

common::Status handleWfmStereo(const Deps& d, const payload::WfmStereo& v) {
  auto& modem = d.receiverControl(v.r()).Modem(v.ch());
  // Set before the answer is built, so without a decoder the reported setting is already the new
  // one. No rds follows, since the station is not what this command changes.
  modem.SetStereo(v.enabled);
  return sendWfmState(modem, *d.out, v.r(), v.ch(), false);
}

common::Status handleWfmState(const Deps& d, const payload::WfmState& v) {
  return sendWfmState(d.receiverControl(v.r()).Modem(v.ch()), *d.out, v.r(), v.ch(), true);
}

}  // namespace vesk::client::user::dataHandler
