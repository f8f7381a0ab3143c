#pragma once
// Sockets and a server on 127.0.0.1 for the entry points that play a peer of the code under
// test over loopback. Each aborts when the system gives no socket: no input could run then.
// Thread-safe: plain functions; a LoopbackServer's connections are served on its own thread.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace common::fuzz {

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(uint16_t port);

struct BoundSocket {
  int fd = -1;
  uint16_t port = 0;
};

// A socket of the type on a free port of 127.0.0.1: SOCK_STREAM ones listen, SOCK_DGRAM ones
// are bound only.
BoundSocket BindLoopback(int type);

// Accepts connections on a free port of 127.0.0.1 one after the other and hands each to serve,
// which the server closes when serve returns. It lives as long as the process: entry points
// keep it in a static, and its thread is detached so that no exit waits for it.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve);
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
};

// The next request head, up to its blank line and at most 64 KiB, into head (with what came
// behind it in the same read); false when the peer left first.
bool ReadHead(int fd, std::string& head);
// All the bytes; false when the peer is gone.
bool SendAll(int fd, std::string_view bytes);

}  // namespace common::fuzz
