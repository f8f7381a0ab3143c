#pragma once
// The broadcast side of discovery: one UDP socket per family (IPv4, any address, a port the
// system picks, allowed to broadcast), a receive task that hands each datagram over to the
// family's scan, and the directed broadcast addresses of this computer's interfaces.
// The hand-off has no buffer: the receive task waits until a scan takes its datagram, so one
// that arrives between two scans waits there (later ones in the socket's buffer) and counts as a
// fresh reply of the next scan. Six read errors in a row end the receive task and mark the
// sender closed; the next send opens a new socket on a new port.
// Thread-safe: all public methods; one scan at a time receives.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace kindrel::scanner {

using Ipv4 = std::array<uint8_t, 4>;

inline constexpr int kMaxReadErrors = 6;  // in a row
inline constexpr size_t kMaxDatagram = 65535;

// One network interface as the system lists it: addresses as "address/prefix" texts.
struct Interface {
  std::string name;
  bool up = false;
  bool broadcast = false;
  common::Result<std::vector<std::string>> addresses = std::vector<std::string>{};
};

// The directed broadcast address of every IPv4, non-loopback address of each interface that is
// up and broadcast-capable, in interface and address order (duplicates kept).
std::vector<Ipv4> BroadcastOf(const common::Result<std::vector<Interface>>& interfaces);
// The interfaces of this computer.
common::Result<std::vector<Interface>> SystemInterfaces();
// BroadcastOf(SystemInterfaces()), computed afresh on each call.
std::vector<Ipv4> broadcast();

// Where a request goes: "address:port" for each address, the own port first, then the search
// port when it is set and differs.
std::vector<std::string> Targets(const std::vector<Ipv4>& addresses, const std::string& ownPort,
                                 const std::string& searchPort);

using BroadcastSource = std::function<std::vector<Ipv4>()>;

class UdpBroadcastSender {
 public:
  explicit UdpBroadcastSender(BroadcastSource broadcasts = broadcast);
  ~UdpBroadcastSender();
  UdpBroadcastSender(const UdpBroadcastSender&) = delete;
  UdpBroadcastSender& operator=(const UdpBroadcastSender&) = delete;

  common::Status Open();
  // Opens first when needed (its error is the only failure); every send failure is logged.
  common::Status WriteBroadcast(std::span<const uint8_t> packet, const std::string& searchPort);
  common::Status Close();
  bool IsOpened() const;
  // The socket's own port as decimal text; empty while closed.
  std::string Port() const;
  // The next datagram, or nothing when none came within timeout.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout);

 private:
  void receive(int fd, int wake);
  // Ends the receive task, joins it and closes its socket. Takes mu_, but not while joining.
  void release();

  BroadcastSource broadcasts_;
  // A send holds mu_, so that Close cannot close the socket under it.
  mutable std::mutex mu_;  // guards: all below; the callers and the receive task meet there
  bool opened_ = false;
  int fd_ = -1;
  int wake_ = -1;  // an eventfd that ends the receive task
  std::string port_;
  std::condition_variable handCv_;
  std::optional<std::vector<uint8_t>> slot_;
  uint64_t taken_ = 0;
  std::jthread task_;
};

}  // namespace kindrel::scanner
