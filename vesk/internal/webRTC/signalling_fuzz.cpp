// The remote user's signalling as the answering side takes it: each input line is one relay
// message, decoded as the dialer decodes it (the envelope, then the "sdp" or "ice-candidate"
// record) and given to a peer connection as the remote description or a remote candidate.
// One connection serves the whole process (making one costs milliseconds of the library's
// threads); each input starts by rolling back what the one before left, so every input meets a
// connection with no remote description. No local description is made, so nothing is sent.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "common/json/json.hpp"
#include "vesk/internal/webRTC/ice.hpp"
#include "vesk/internal/webRTC/peer_connection.hpp"
#include "vesk/internal/webRTC/sdp.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"

namespace {

using namespace vesk::webRTC;

PeerConnection& Peer() {
  static std::unique_ptr<PeerConnection> peer = [] {
    PeerConnection::Config config;
    config.loopbackOnly = true;
    config.allowLoopback = true;
    auto made = PeerConnection::Create(config, {});
    if (!made) std::abort();
    return std::move(*made);
  }();
  return *peer;
}

void Apply(PeerConnection& peer, const std::string& message) {
  auto cmd = common::json::Decode<vesk::cloudCommands::InterCommand>(message);
  if (!cmd) return;
  const std::string& data = cmd->data.Text();
  if (cmd->event == "sdp") {
    Sdp sdp;
    if (common::json::DecodeInto(data, sdp))
      (void)peer.SetRemoteDescription(sdp.SessionDescription);
  } else if (cmd->event == "ice-candidate") {
    Ice ice;
    if (common::json::DecodeInto(data, ice)) (void)peer.AddIceCandidate(ice.Candidate);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PeerConnection& peer = Peer();
  (void)peer.SetRemoteDescription({"rollback", ""});
  std::string_view lines(reinterpret_cast<const char*>(data), size);
  while (!lines.empty()) {
    const size_t end = std::min(lines.find('\n'), lines.size());
    Apply(peer, std::string(lines.substr(0, end)));
    lines.remove_prefix(std::min(end + 1, lines.size()));
  }
  return 0;
}
