/*
 * Builds one statistics record per call from a link's running totals. The sampler keeps the totals
 * and time of the last successful reading and derives byte rates from the difference, then
 * estimates the queue delay from the send rate. Candidate and protocol names outside the known
 * sets become "unknown".
 */
#include "vesk/internal/webRTC/stats.hpp"

#include <chrono>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::webRTC {

std::optional<std::string> SessionStats::GetJson() const {
  common::Result<std::string> text = common::json::Encode(*this);
  if (!text) {
    logs::Errorf("SessionStats:GetJson:marshal: %v", text.error());
    return std::nullopt;
  }
  return *text;
}

std::string CandidateTypeName(const std::string& type) {
  if (type == "host" || type == "srflx" || type == "prflx" || type == "relay") return type;
  return "unknown";
}

std::string ProtocolName(const std::string& protocol) {
  if (protocol == "udp" || protocol == "tcp") return protocol;
  return "unknown";
}

SessionStats statsSampler::sample(common::TimePoint t) {
  SessionStats s;
  common::Result<LinkStats> link = source_.Stats();
  if (link) {
    if (link->selectedPair) {
      s.LocalCandidate = CandidateTypeName(link->selectedPair->local.type);
      s.RemoteCandidate = CandidateTypeName(link->selectedPair->remote.type);
      s.Protocol = ProtocolName(link->selectedPair->local.protocol);
    }
    if (link->currentRttSec) s.IceRttMs = *link->currentRttSec * 1000;
    if (link->sctpRttMs) s.SctpRttMs = *link->sctpRttMs;
    if (link->congestionWindowBytes) s.CongestionWindow = *link->congestionWindowBytes;

    // The first successful sample has nothing to compare with, so its rates stay 0. Later, totals
    // of 1000 then 3000 bytes taken 2 s apart give 1000 bytes per second.
    if (at_) {
      double seconds = std::chrono::duration<double>(t - *at_).count();
      if (seconds > 0) {
        // A total that went down (a new transport) gives 0 rather than a wrapped-around rate.
        auto rate = [seconds](uint64_t now, uint64_t before) -> uint64_t {
          return now >= before ? static_cast<uint64_t>(static_cast<double>(now - before) / seconds)
                               : 0;
        };
        s.SentBytesPerSec = rate(link->bytesSent, sent_);
        s.ReceivedBytesPerSec = rate(link->bytesReceived, received_);
      }
    }
    // Stored only on success, so after a failed reading the next rate covers the whole gap since
    // the last good one.
    sent_ = link->bytesSent;
    received_ = link->bytesReceived;
    at_ = t;
  }
  s.BufferedBytes = source_.BufferedBytes();
  // Avoids dividing by zero. With 500 bytes buffered at 1000 bytes per second the delay is 500 ms.
  if (s.SentBytesPerSec > 0) {
    s.QueueDelayMs =
        static_cast<double>(s.BufferedBytes) / static_cast<double>(s.SentBytesPerSec) * 1000;
  }
  return s;
}

}  // namespace vesk::webRTC
