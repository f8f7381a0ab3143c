#pragma once
// The "ice-candidate" signalling record: {"iceCandidate": {candidate, sdpMid, sdpMLineIndex,
// usernameFragment}}, both ways over the relay.
// Thread-safe: a value.

#include <optional>
#include <string>
#include <tuple>

#include "vesk/internal/webRTC/sdp.hpp"

namespace vesk::webRTC {

struct Ice final : public cloudCommands::Transmitted, public cloudCommands::Received {
  IceCandidateInit Candidate;

  std::string Event() const override { return "ice-candidate"; }
  // The record's JSON; a failure logs "json marshal err: %v" and gives no data.
  std::optional<std::string> GetJson() const override;
  void Handle(const common::Context&) override {}

  static constexpr auto JsonFields() {
    return std::tuple(common::json::Field("iceCandidate", &Ice::Candidate));
  }
};

}  // namespace vesk::webRTC
