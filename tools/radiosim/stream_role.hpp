#pragma once
// The simulated radio's receive streams: datagrams of a complex signal that the test gives, one
// per 200 IQ pairs of a channel (10-byte stream header, then 24-bit little-endian I and Q),
// paced at rate / 200 datagrams per second per channel with the channels interleaved, or as
// fast as the socket takes them. The packet counter runs over all channels together and the
// generation sits in the high nibble of the channel-count byte. Faults on request: lost,
// repeated and swapped datagrams, a counter that wraps, and payloads of the wrong size. The
// acknowledgements vesk writes back arrive on the radio's stream socket and are read from there.
// The sample coding is the radio's own, written from the wire tables apart from vesk's.
// Threads: Start runs one sender task; all public methods are thread-safe; Stop joins.

#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/radio.hpp"

namespace tools::radiosim {

inline constexpr size_t kStreamPairs = 200;                 // IQ pairs per datagram
inline constexpr size_t kStreamPayload = kStreamPairs * 6;  // bytes after the header
inline constexpr double kFullScale24 = 8388607;             // 24-bit full scale

// One sender task that a stop request ends. Owners declare it last, so that it is joined before
// what the task uses goes away.
class SenderTask {
 public:
  SenderTask() = default;
  ~SenderTask() { Stop(); }
  SenderTask(const SenderTask&) = delete;
  SenderTask& operator=(const SenderTask&) = delete;

  // Stops an earlier run, then runs body on a new thread; body watches the stop flag.
  void Start(std::function<void(const std::atomic<bool>& stop)> body);
  // Waits until body has returned.
  void Wait();
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sample k of a channel at the stream's rate, full scale 1.0.
using SignalFn = std::function<std::complex<double>(uint8_t channel, uint64_t k)>;

// A tone of amplitude amp at offsetHz from the channel's centre.
SignalFn ToneSignal(double rateHz, double offsetHz, double amp);

// One value at full scale 1.0 as a 24-bit sample: rounded, limited to +-8388607, three bytes
// little-endian.
void Put24(Bytes& b, double value);
// The pairs' payload, I then Q of each, every value coded by put.
Bytes EncodePairs(std::span<const std::complex<double>> pairs, void (*put)(Bytes&, double));
// The 1200-byte payload of 200 pairs, I then Q.
Bytes EncodeIq24(std::span<const std::complex<double>> pairs);

// Datagram numbers count every datagram the stream makes, over all channels, from 0.
struct StreamFaults {
  std::set<uint64_t> lose;             // never sent
  std::set<uint64_t> duplicate;        // sent twice in a row
  std::set<uint64_t> swap;             // sent after the datagram that follows it
  std::map<uint64_t, size_t> payload;  // sent with this many payload bytes instead of 1200
};

struct StreamConfig {
  uint16_t cmd = 0;  // the receive stream's command id
  double rateHz = 48000;
  int channels = 1;         // channels 0..channels-1, interleaved
  uint8_t generation = 0;   // 0..15
  uint16_t firstCount = 0;  // counter of datagram 0; near 65535 to see the wrap
  bool paced = true;        // false: as fast as the socket takes them
  StreamFaults faults;
};

// An acknowledgement (or any datagram) vesk wrote to the stream socket, decoded.
struct StreamAck {
  uint16_t product = 0, cmd = 0, length = 0, count = 0;
  uint8_t channels = 0, channel = 0;
  size_t size = 0;  // whole datagram
};

class StreamRole {
 public:
  // Sends from the radio's stream socket to port on the radio's host; the radio must be started
  // and must outlive the role.
  StreamRole(Radio& radio, int port, StreamConfig config, SignalFn signal);
  StreamRole(const StreamRole&) = delete;
  StreamRole& operator=(const StreamRole&) = delete;

  // Starts the sender: perChannel datagrams of every channel, or until Stop when 0.
  void Start(uint64_t perChannel = 0);
  // Waits until the sender has sent what Start asked for (never returns for 0: use Stop).
  void Wait() { sender_.Wait(); }
  void Stop() { sender_.Stop(); }
  // Start(perChannel) and Wait.
  void Send(uint64_t perChannel);

  // Datagrams made so far (sent, lost or held back), over all channels.
  uint64_t Made() const { return made_.load(); }
  // The datagram the stream makes as number n (header and payload as sent without faults).
  Bytes Datagram(uint64_t n) const;
  // What vesk wrote back to the stream socket, in order.
  std::vector<StreamAck> Acks() const;

 private:
  void run(uint64_t perChannel, const std::atomic<bool>& stop);
  void emit(uint64_t n, std::optional<Bytes>& held);

  Radio& radio_;
  const int port_;
  const StreamConfig config_;
  const SignalFn signal_;
  std::atomic<uint64_t> made_{0};
  SenderTask sender_;
};

}  // namespace tools::radiosim
