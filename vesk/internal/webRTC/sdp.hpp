#pragma once
// The signalling records that cross the relay: the session description ("sdp") and the ICE
// candidate ("ice-candidate"), each the data of an InterCommand envelope, in the JSON forms the
// user's browser uses ({"type","sdp"} and {candidate, sdpMid, sdpMLineIndex, usernameFragment}).
// Thread-safe: values.

#include <optional>
#include <string>
#include <tuple>

#include "common/context.hpp"
#include "common/json/json.hpp"
#include "vesk/internal/webRTC/peer_connection.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"

template <>
struct common::json::Fields<vesk::webRTC::SessionDescription> {
  using T = vesk::webRTC::SessionDescription;
  static constexpr auto value = std::tuple(Field("type", &T::type), Field("sdp", &T::sdp));
};

template <>
struct common::json::Fields<vesk::webRTC::IceCandidateInit> {
  using T = vesk::webRTC::IceCandidateInit;
  static constexpr auto value = std::tuple(
      Field("candidate", &T::candidate), Field("sdpMid", &T::sdpMid),
      Field("sdpMLineIndex", &T::sdpMLineIndex), Field("usernameFragment", &T::usernameFragment));
};

namespace vesk::webRTC {

// The JSON of a signalling record, or, after logging "json marshal err: %v", none.
std::optional<std::string> SignallingJson(const common::Result<std::string>& encoded);

struct Sdp final : public cloudCommands::Transmitted, public cloudCommands::Received {
  webRTC::SessionDescription SessionDescription;

  std::string Event() const override { return "sdp"; }
  // The record's JSON; a failure logs "json marshal err: %v" and gives no data.
  std::optional<std::string> GetJson() const override;
  void Handle(const common::Context&) override {}

  static constexpr auto JsonFields() {
    return std::tuple(common::json::Field("sessionDescription", &Sdp::SessionDescription));
  }
};

}  // namespace vesk::webRTC
