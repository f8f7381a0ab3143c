// Small pieces the command handlers share.
#pragma once

#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "vesk/internal/client/user/dataHandler/deps.hpp"

namespace vesk::client::user::dataHandler {

// Narrowing that saturates instead of wrapping.
template <typename To, typename From>
To saturate(From v) {
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  return static_cast<To>(v);
}

common::Status forEachControl(const Deps& d,
                              const std::function<void(device::streams::ChannelControl&)>& fn);
common::Status forEachAGC(const Deps& d, const std::function<void(dsp::GainControl&)>& fn);
common::Status forEachRxModem(const Deps& d,
                              const std::function<void(dsp::modem::ModemControl&)>& fn);

// Writes a fixed text to the user; a failed write is reported with `step` in front.
common::Status writeText(const Deps& d, std::string_view text, std::string_view step);

// The radio stops and with it every stream that carries its samples; a keyed transmitter is
// switched back to receive first, or it would stay keyed through the next start.
void stopStreaming(const Deps& d);
// The radio streams again, with the enabled receivers and the transmitter.
void startStreaming(const common::Context& ctx, const Deps& d);

}  // namespace vesk::client::user::dataHandler
