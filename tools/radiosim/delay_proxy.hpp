#pragma once
// A UDP relay on loopback between a host and one radio port that holds back chosen datagrams of
// the radio's: the slow link of a test. The host talks to Port(); everything it sends goes on
// to the radio at once, and each datagram of the radio's goes back after the delay that the
// rule gives it, never overtaking one that came before it (as on one slow path).
// Threads: one task relays; Start and Stop from the owner.

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/radiosim/frames.hpp"

namespace tools::radiosim {

class DelayProxy {
 public:
  using Rule = std::function<std::chrono::milliseconds(const Bytes&)>;
  DelayProxy(int radioPort, Rule rule);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  bool Start();
  void Stop();
  int Port() const { return port_; }

 private:
  void loop();

  const int radioPort_;
  const Rule rule_;
  int hostFd_ = -1;   // the host's side, at Port()
  int radioFd_ = -1;  // towards the radio
  int port_ = 0;
  std::mutex mu_;  // guards: stop_
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tools::radiosim
