// The sample-rate change. Everything that depends on the rate moves in one fixed order: the
// filter banks' blanker and notches before the radio stops, the receiver trim after it stopped
// and before the driver takes the rate, each receiver's rates with its channel's wide-FM filter
// while its tasks do not run (so that no block of one rate meets a filter of the other), and the
// receiver count after both the driver and the streams carry the rate.

#include <algorithm>

#include "common/format.hpp"
#include "vesk/internal/client/user/dataHandler/handler_support.hpp"
#include "vesk/internal/client/user/dataHandler/receiver_commands.hpp"

namespace vesk::client::user::dataHandler {

common::Status handleSampleRate(const common::Context& ctx, const Deps& d,
                                const payload::SampleRate& v) {
  Driver& driver = *d.driver;
  Storage& streams = *d.streams;
  const std::vector<double> rates = driver.SampleRates();
  const int n = static_cast<int>(rates.size());
  if (v.value < 0 || v.value >= n) {
    return common::Fail(
        common::Errorf("invalid sample rate index %d, device has %d rates", v.value, n));
  }
  // A current rate missing from the list counts as the first entry.
  const auto found = std::ranges::find(rates, driver.CurrentSampleRate());
  const int current = found == rates.end() ? 0 : static_cast<int>(found - rates.begin());
  if (v.value == current) return common::Ok();
  const double rate = rates[static_cast<size_t>(v.value)];

  for (int i = 0; i < streams.Receivers(); ++i) {
    streams.Receiver(i)->Control().Filters().SetSampleRate(rate);
  }
  const bool started = driver.IsStarted();
  if (started) stopStreaming(d);
  const bool trimmed = trimReceivers(driver, streams, rate);
  driver.SetSampleRate(rate);
  streams.SetSampleRate(ctx, rate);
  if (auto st = driver.SetReceivers(streams.Channels()); !st) {
    // The radio stays stopped with the new rate everywhere; the user's start brings it back.
    return common::Fail(common::Errorf("receivers after rate change: %w", st.error()));
  }
  streams.SetChannels(streams.Channels());
  if (started) startStreaming(ctx, d);
  if (trimmed) return sendReceiversState(streams, *d.out);
  return common::Ok();
}

}  // namespace vesk::client::user::dataHandler
