#pragma once
// The statistics of the peer link, sampled once a second while the data channel is open and sent
// to the user as the p2p_stats event when subscribed. Rates are SCTP-transport bytes per second
// between two samples; times are in milliseconds.
// Thread-safe: SessionStats is a value; a statsSampler is owned by one statistics task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/clock.hpp"
#include "common/json/json.hpp"
#include "vesk/internal/webRTC/peer_connection.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"

namespace vesk::webRTC {

struct SessionStats final : public cloudCommands::Transmitted {
  std::string LocalCandidate;  // "host", "srflx", "prflx", "relay", "unknown"; empty without a pair
  std::string RemoteCandidate;    // the same for the remote candidate
  std::string Protocol;           // "udp", "tcp", "unknown"; empty without a pair
  double IceRttMs = 0;            // of the selected pair; 0 when its statistics are missing
  double SctpRttMs = 0;           // 0: the library does not report it
  uint32_t CongestionWindow = 0;  // bytes; 0: the library does not report it
  uint64_t SentBytesPerSec = 0;
  uint64_t ReceivedBytesPerSec = 0;
  uint64_t BufferedBytes = 0;
  double QueueDelayMs = 0;  // BufferedBytes / SentBytesPerSec * 1000; 0 when nothing was sent
  int64_t AppRttMs = 0;     // of the latest pong; 0 before the first
  int64_t PongAgeMs = 0;    // since the latest pong; 0 before the first

  std::string Event() const override { return "p2p_stats"; }
  // The record's JSON; a failure logs "SessionStats:GetJson:marshal: %v" and gives no data.
  std::optional<std::string> GetJson() const override;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(
        Field("localCandidate", &SessionStats::LocalCandidate),
        Field("remoteCandidate", &SessionStats::RemoteCandidate),
        Field("protocol", &SessionStats::Protocol), Field("iceRttMs", &SessionStats::IceRttMs),
        Field("sctpRttMs", &SessionStats::SctpRttMs),
        Field("congestionWindow", &SessionStats::CongestionWindow),
        Field("sentBytesPerSec", &SessionStats::SentBytesPerSec),
        Field("receivedBytesPerSec", &SessionStats::ReceivedBytesPerSec),
        Field("bufferedBytes", &SessionStats::BufferedBytes),
        Field("queueDelayMs", &SessionStats::QueueDelayMs),
        Field("appRttMs", &SessionStats::AppRttMs), Field("pongAgeMs", &SessionStats::PongAgeMs));
  }
};

// What a sample reads, so the arithmetic can be tested without a peer.
struct LinkSource {
  virtual ~LinkSource() = default;
  virtual common::Result<LinkStats> Stats() = 0;
  virtual uint64_t BufferedBytes() = 0;
};

// Maps the library's candidate type and protocol texts to the record's.
std::string CandidateTypeName(const std::string& type);
std::string ProtocolName(const std::string& protocol);

class statsSampler {
 public:
  explicit statsSampler(LinkSource& source) : source_(source) {}

  // One record at time t (steady time, for the rates). A failing statistics call leaves the pair
  // and the totals of this sample empty and the stored totals as they were.
  SessionStats sample(common::TimePoint t);

 private:
  LinkSource& source_;
  uint64_t sent_ = 0;  // SCTP transport totals at the previous sample
  uint64_t received_ = 0;
  std::optional<common::TimePoint> at_;  // time of the previous sample
};

}  // namespace vesk::webRTC
