#pragma once
// One IPv4 UDP socket between vesk and one address of a radio. Bound mode (a local port, or
// any port) sends to the radio's address and keeps only datagrams from that address and port
// (the radio answers and streams from the socket it is addressed at); connected
// mode lets the system filter. The receive loop copies each datagram into a buffer of its own
// and queues it (2048 places, waiting for room rather than dropping), receives it straight
// into the slots of a ring that one reader takes it from, or hands it to a function.
// Threads: the owner opens and closes the client and runs Receive as one task; Write may be
// called from any task; the queue has one reader. Close wakes a Receive blocked in the socket
// or on a full queue without closing the descriptor under it: the loop leaves, then the socket
// is closed.

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/udpClient/datagram_ring.hpp"

namespace vesk::udpCommands::udpClient {

using Datagram = std::vector<uint8_t>;

inline constexpr size_t kQueueSize = 2048;
// The largest datagram taken whole; a longer one is dropped, never handled cut.
inline constexpr size_t kReadBufferSize = 2048;
// One slot of the receive loop: a byte more than the largest datagram taken whole.
inline constexpr size_t kSlotBytes = kReadBufferSize + 1;
// Datagrams taken by one recvmmsg at most.
inline constexpr size_t kReceiveBatch = 64;
// How long the ring's receive loop rests after a small batch, gathering the next one.
inline constexpr std::chrono::microseconds kStreamCoalesce{200};
// Non-timeout read errors over the life of a loop after which it gives up.
inline constexpr int kMaxReadErrors = 5;

// A write after Close: the session is ending, and what the write carried has no one to reach.
inline const common::Error ErrNetClosed{"use of closed network connection"};

class UdpClient {
 public:
  // Resolves address ("host:port") as an IPv4 UDP address; the socket stays closed. bindHost
  // limits the bound mode to one local address (tests bind loopback); empty means all.
  static common::Result<std::unique_ptr<UdpClient>> NewUdpClient(int bindPort,
                                                                 const std::string& address,
                                                                 bool anyPort, int readBuffer,
                                                                 const std::string& bindHost = "");
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  common::Status Open();
  // Ends a running Receive, then closes the socket. The client cannot be opened again.
  common::Status Close();
  // Sends one datagram. A span without data (default-constructed) is the "nil" buffer.
  common::Result<size_t> Write(std::span<const uint8_t> data);
  // Sends datagrams in order, in one system call where the socket takes them all (a run of one
  // size as one segmented send where the system offers it): gives how many were sent from the
  // first on (at least 1), or the error of the first when it fails.
  common::Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> datagrams);
  // The receive loop; returns when ctx ends, the client is closed, or after too many errors.
  void Receive(const common::Context& ctx);
  // The same loop receiving straight into ring's slots instead of the queue (waiting for room
  // in a full ring likewise); stops the ring when it returns. For a reader that takes every
  // datagram in place (the stream listener): no copy and no allocation on the way.
  void ReceiveInto(const common::Context& ctx, DatagramRing& ring);
  // The same loop handing each datagram to handle on the loop's own task, in place of the
  // queue: for a reader whose handling never blocks, a thread hand-off less per datagram. The
  // bytes are valid during the call only.
  void ReceiveEach(const common::Context& ctx,
                   const std::function<void(std::span<const uint8_t>)>& handle);

  common::Chan<Datagram>& ReceivedChan() { return received_; }
  // The local UDP port of the open socket, 0 without one.
  int LocalPort() const;
  bool Listening() const { return listening_; }
  // "ip:port" of the radio.
  std::string ClientAddr() const;

  class Sink;

 private:
  UdpClient(sockaddr_in clientAddr, sockaddr_in bindAddr, bool listening, int readBuffer);
  // Makes a Receive blocked in poll look at its context and the closed flag.
  void wake();
  void receiveLoop(const common::Context& ctx, Sink& sink);
  // A leading run of same-size datagrams in one segmented send; none when it does not apply
  // or the system refuses it (which turns it off for the client).
  std::optional<size_t> writeSegmented(std::span<const std::span<const uint8_t>> datagrams);

  common::Chan<Datagram> received_{kQueueSize};
  mutable std::mutex mu_;  // guards: fd_ against writes and close, opened_, closed_,
  // segmenting_, inLoop_; the writers, the receive loop's start and end and Close meet here
  sockaddr_in clientAddr_{};
  sockaddr_in bindAddr_{};
  const bool listening_;
  const int readBuffer_;
  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd that interrupts poll
  bool opened_ = false;
  bool segmenting_ = true;  // same-size batches go out as one segmented send
  bool closed_ = false;
  // Canceled by Close, after closed_ is set: the loop looks at it between two polls, and it
  // releases the loop's wait for room in a full queue.
  common::Context closeCtx_;
  common::CancelFunc closeCancel_;
  std::condition_variable loopDone_;
  bool inLoop_ = false;
};

}  // namespace vesk::udpCommands::udpClient
