#pragma once
// The transmit-side commands: switching between receive and transmit, the CW keyer's settings,
// CW text and the external key, and the automatic antenna tuner's setting and identity. The
// keyer and the tuner exist only on some models; without them these commands do nothing or
// answer that no tuner is available. The user's integers narrow by saturation (negative gives
// 0, too large the field's maximum), as the wire records do.
// Thread-safety: runs on the command task; tx_enable holds it for up to 1 s.

#include <chrono>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/user/dataHandler/deps.hpp"
#include "vesk/internal/client/user/dataHandler/payloads.hpp"

namespace vesk::client::user::dataHandler {

// The longest tx_enable waits for the switch to reach the radio.
inline constexpr std::chrono::seconds kTxSwitchWait{1};

// The fixed answers of atu_available, 50 and 49 bytes.
inline constexpr std::string_view kAtuUnavailable =
    R"({"event":"atu_available","data":{"enabled":false}})";
inline constexpr std::string_view kAtuAvailable =
    R"({"event":"atu_available","data":{"enabled":true}})";

// Drops the transmitter's held audio, asks the switcher for the switch and waits on d.clock
// until the switch reached the radio or kTxSwitchWait passed; a time-out is no error.
common::Status handleEnableTx(const common::Context& ctx, const Deps& d,
                              const payload::EnableTx& v);
// The CW pitch of every receiver's modem, then the keyer's record when the model has a keyer.
common::Status handleCwParams(const Deps& d, const payload::CwParams& v);
// The signs in chunks of 20, one keyer call each, in order.
common::Status handleCwSigns(const Deps& d, const payload::CwSigns& v);
common::Status handleCwExt(const Deps& d, const payload::CwExt& v);
common::Status handleAtuAvailable(const Deps& d, const payload::AtuAvailable& v);
// l, c and direct all given: the tuner's setting, no answer; otherwise the tuner's identity as
// the atu_info event.
common::Status handleAtuParam(const Deps& d, const payload::AtuParam& v);

}  // namespace vesk::client::user::dataHandler
