// The remote user's signalling as the answering side takes it: each input line is one relay
// message, sorted by the dialer's own decoder (the size limit, the envelope, then the "sdp" or
// "ice-candidate" record) and given to a peer connection as the remote description or a remote
// candidate.
// One connection serves the whole process (making one costs milliseconds of the library's
// threads); each input starts by rolling back what the one before left, so every input meets a
// connection with no remote description. No local description is made, so nothing is sent.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/webRTC/peer_connection.hpp"
#include "vesk/internal/webRTC/wait_dialer.hpp"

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

void Apply(PeerConnection& peer, std::string_view message) {
  auto decoded = WaitDialer::DecodeSignal(message);
  if (!decoded || !*decoded) return;
  const WaitDialer::Record& rec = **decoded;
  if (rec.bytes != message.size() || rec.bytes > kSignalBytes) std::abort();
  if (rec.event == "sdp") {
    (void)peer.SetRemoteDescription(rec.sdp.SessionDescription);
  } else if (rec.event == "ice-candidate") {
    (void)peer.AddIceCandidate(rec.ice.Candidate);
  } else {
    std::abort();  // the dialer keeps the two signalling events only
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PeerConnection& peer = Peer();
  (void)peer.SetRemoteDescription({"rollback", ""});
  std::string_view lines(reinterpret_cast<const char*>(data), size);
  while (!lines.empty()) {
    const size_t end = std::min(lines.find('\n'), lines.size());
    Apply(peer, lines.substr(0, end));
    lines.remove_prefix(std::min(end + 1, lines.size()));
  }
  return 0;
}
