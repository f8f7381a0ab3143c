#pragma once
// The simulated radio's discovery role: a UDP socket (on 0.0.0.0:50001 by default, the search
// port of the radios that listen on one) that answers each discovery request (command 0x1A00 in
// bytes 2-3) to its sender with the scripted datagrams, in order. The script writes the 24-byte
// reply with its own packing, so the service's decoder is checked against an independent coder.
// Bound to the loopback network's broadcast address it takes only the requests broadcast there.
// Thread-safety: all operations.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/radiosim/frames.hpp"

namespace tools::radiosim {

inline constexpr uint16_t kDiscoverySearchPort = 50001;
inline constexpr const char* kLoopbackBroadcast = "127.255.255.255";

struct DiscoveryReply {
  uint16_t product = 0xFF32;
  uint16_t cmd = 0x1A01;
  uint32_t serial = 0;
  std::array<uint8_t, 2> date{};  // wire bytes 8 and 9
  std::array<uint8_t, 4> address{127, 0, 0, 1};
  uint16_t port = 0;
  Bytes extra;  // after the 24 bytes
};

// The 24 bytes of a reply and its extra bytes.
Bytes PackDiscoveryReply(const DiscoveryReply& reply);

struct DiscoveryScript {
  std::vector<DiscoveryReply> replies;  // a repeated entry is a duplicate
  std::vector<Bytes> raw;               // sent first: short or junk datagrams
  bool endless = false;                 // after the replies, a datagram every 20 ms until Stop
  std::optional<uint16_t> product;      // answers only the requests of this product code
};

class DiscoveryResponder {
 public:
  explicit DiscoveryResponder(DiscoveryScript script);
  ~DiscoveryResponder();

  // Binds address:port; false when it cannot.
  bool Start(const std::string& address = "0.0.0.0", uint16_t port = kDiscoverySearchPort);
  void Stop();
  uint16_t Port() const { return port_; }
  // The requests received so far.
  size_t Requests() const { return requests_.load(); }

 private:
  void serve();

  const DiscoveryScript script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> requests_{0};
  std::jthread task_;
};

}  // namespace tools::radiosim
