#pragma once
// The simulated radio's bandscope stream: series of 16 packets of 16-bit IQ (little-endian I then
// Q, full scale 32768) of a complex signal the test gives, each packet a stream header and, by
// default, 256 pairs, so one series carries 4096 samples. The CountPackage rises by one per packet
// made and a series starts where its low 4 bits are 0. Faults on request: lost packets and
// payloads of another size (LengthData follows the payload). Bandscope packets are never
// answered: any datagram written back on the bandscope command is counted as a fault.
// The sample coding is the radio's own, written from the wire tables apart from vesk's.
// Threads: Send blocks its caller; Answers may be called from any thread.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>

#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/radio.hpp"
#include "tools/radiosim/stream_role.hpp"

namespace tools::radiosim {

inline constexpr size_t kBandscopeSeries = 16;  // packets per series
inline constexpr size_t kBandscopePairs = 256;  // IQ pairs per packet by default

// One value at full scale 1.0 as a 16-bit sample of the bandscope: value x 32768, rounded,
// limited to -32768..32767, two bytes little-endian.
void PutScope16(Bytes& b, double value);
// The payload of these pairs, I then Q of each.
Bytes EncodeIq16(std::span<const std::complex<double>> pairs);

struct BandscopeConfig {
  uint16_t cmd = 0xFFFB;
  uint16_t firstCount = 0;  // counter of packet 0
  size_t pairs = kBandscopePairs;
  std::set<uint64_t> lose;             // packet numbers never sent
  std::map<uint64_t, size_t> payload;  // packet numbers sent with this many payload bytes
};

class BandscopeRole {
 public:
  // Sends from the radio's stream socket to port on the radio's host; the radio must be started
  // and must outlive the role. signal's sample k is the k-th sample of the whole stream.
  BandscopeRole(Radio& radio, int port, BandscopeConfig config, SignalFn signal);

  // Sends the packets of n more series, as fast as the socket takes them.
  void Send(uint64_t series);
  // Packet number n as the stream makes it (before faults of loss).
  Bytes Packet(uint64_t n) const;
  // Datagrams written back on the bandscope command since the role was made.
  size_t Answers() const;

 private:
  Radio& radio_;
  const int port_;
  const BandscopeConfig config_;
  const SignalFn signal_;
  const size_t before_;  // stream replies present when the role was made
  uint64_t next_ = 0;    // the next packet number
};

}  // namespace tools::radiosim
