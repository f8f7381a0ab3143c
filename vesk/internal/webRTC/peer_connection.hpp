#pragma once
// The answering side of one WebRTC peer connection and its data channels, in plain values of our
// own. This adapter is the only code that includes the native WebRTC library's headers: the
// library's API has no stability promise, so when it moves only peer_connection.cpp changes.
// Threads: each PeerConnection owns the library's three threads and one event task of ours. The
// library reports events on its signalling thread; the adapter only queues them there and runs
// every callback (of the connection and of its channels) on the event task, in the order the
// library reported them, so a callback may wait briefly (a relay write) without stalling the
// stack. After Close returns no callback starts.
// Thread-safe: all public methods of PeerConnection and DataChannel.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/joiner.hpp"

namespace vesk::webRTC {

inline const common::Error ErrPeerClosed{"peer connection closed"};
inline const common::Error ErrChannelNotOpen{"data channel is not open"};
inline const common::Error ErrMessageTooLarge{"message larger than the peer accepts"};
inline const common::Error ErrSendBufferFull{"data channel send buffer is full"};
inline const common::Error ErrOperationTimeout{"webrtc operation timed out"};

struct IceServerConfig {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port"
  std::string username;
  std::string credential;  // a password credential
};

// {"type": "offer"|"answer"|"pranswer"|"rollback", "sdp": text}
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// The browser's RTCIceCandidateInit: {candidate, sdpMid, sdpMLineIndex, usernameFragment}.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." attribute text; empty marks the end of candidates
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

enum class IceConnectionState {
  New,
  Checking,
  Connected,
  Completed,
  Failed,
  Disconnected,
  Closed,
  Unknown
};
// "new", "checking", "connected", "completed", "failed", "disconnected", "closed", "unknown".
std::string_view IceConnectionStateName(IceConnectionState state);

struct CandidateInfo {
  std::string type;      // "host", "srflx", "prflx", "relay", or the library's text for others
  std::string protocol;  // "udp", "tcp", ...
  std::string address;
  int port = 0;
};

struct CandidatePair {
  CandidateInfo local;
  CandidateInfo remote;
};
// "host udp 127.0.0.1:5000 -> host udp 127.0.0.1:6000"
std::string FormatValue(const CandidatePair& pair);

// One sample of the statistics of the transport that carries the data channels.
struct LinkStats {
  std::optional<CandidatePair> selectedPair;
  std::optional<double> currentRttSec;  // of the selected pair, from its consent checks
  uint64_t bytesSent = 0;               // transport totals since the start
  uint64_t bytesReceived = 0;
  // The library keeps the SCTP association's smoothed RTT and congestion window to itself: these
  // stay empty until it reports them.
  std::optional<double> sctpRttMs;
  std::optional<uint32_t> congestionWindowBytes;
};

// A data channel that the remote side opened. Messages and state changes arrive through the
// callbacks, on the connection's event task. Messages that arrive before OnMessage is set wait for
// it, so setting it from the OnOpen or announce callback loses nothing.
class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  void OnOpen(std::function<void()> fn);
  void OnClosed(std::function<void()> fn);
  // A channel that ends with an error reports it, then its close.
  void OnError(std::function<void(const common::Error&)> fn);
  void OnMessage(std::function<void(bool binary, std::string bytes)> fn);

  // Queues one whole message. Refuses, and keeps the channel open, what the library would answer by
  // closing the channel: a message above the peer's maximum message size, or one that overflows
  // the send buffer.
  common::Status Send(std::string_view bytes, bool binary);
  void Close();

  int Id() const;
  std::string Label() const;
  bool IsOpen() const;
  uint64_t BufferedAmount() const;
  // The largest message the peer accepts, in bytes; empty before the transport knows it.
  std::optional<uint64_t> MaxMessageSize() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class PeerConnection {
 public:
  struct Config {
    std::vector<IceServerConfig> iceServers;
    // The library skips loopback interfaces by default; tests, which talk over loopback only,
    // turn them on. loopbackOnly also skips every other interface.
    bool allowLoopback = false;
    bool loopbackOnly = false;
    // Bound on each call that waits for the library (descriptions, candidates, statistics).
    std::chrono::milliseconds operationTimeout{10000};
    // Takes the connection's event thread when the connection ends on that thread (its last
    // owner let go inside a callback); the owner joins it. The process's joiner when null.
    std::shared_ptr<common::Joiner> joiner;
  };

  struct Callbacks {
    std::function<void(IceConnectionState)> onIceConnectionState;
    std::function<void(const CandidatePair&)> onSelectedPair;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
    std::function<void(const IceCandidateInit&)> onLocalCandidate;  // never the end-of-candidates
  };

  // Starts the library's process-wide parts, which Create otherwise starts with the first
  // connection: a program that will answer an offer calls it early, so that the first connection
  // finds them ready. Idempotent.
  static void Prepare();
  static common::Result<std::unique_ptr<PeerConnection>> Create(Config config, Callbacks callbacks);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  common::Status SetRemoteDescription(const SessionDescription& desc);
  common::Result<SessionDescription> CreateAnswer();
  common::Status SetLocalDescription(const SessionDescription& desc);
  std::optional<SessionDescription> LocalDescription() const;
  // The remote description must be set first. An empty candidate text is the end of candidates.
  common::Status AddIceCandidate(const IceCandidateInit& candidate);
  common::Result<LinkStats> GetStats();
  // Runs fn on the event task, behind the callbacks queued there and as one of them; dropped
  // once Close has begun. For the owner's own work on the connection (a statistics call, a send)
  // that may wait briefly, so that it needs no task of its own.
  void Post(std::function<void()> fn);
  // Idempotent. Closes the channels and the connection, stops the library's threads; a callback
  // that runs meanwhile finishes first, unless Close is called from that callback.
  void Close();

 private:
  struct Impl;
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::webRTC
