#pragma once
// For tests: the control socket of a Node test peer (the relay, the fake cloud). It dials the
// plain control port the tool printed ("control N"), asks to watch, and splits what arrives into
// answers to requests and taps (events the tool reports).
// Thread-safe: all public methods.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/chan.hpp"
#include "common/websocket/client.hpp"
#include "tools/relay/node_process.hpp"

namespace tools::relay {

class ControlLink {
 public:
  ControlLink() = default;
  ~ControlLink();
  ControlLink(const ControlLink&) = delete;
  ControlLink& operator=(const ControlLink&) = delete;

  // process has started and printed its control port. onTap, when given, sees every tap on the
  // reader's thread before it is queued (keep it short).
  common::Status Start(NodeProcess& process, std::function<void(const nlohmann::json&)> onTap = {});
  void Stop();

  // Sends one request and waits for its answer; an error when it says ok false.
  common::Result<nlohmann::json> Request(const nlohmann::json& request);
  common::Result<nlohmann::json> NextTap(std::chrono::milliseconds limit);
  // The next tap of the given kind, skipping others.
  common::Result<nlohmann::json> WaitTap(const std::string& kind, std::chrono::milliseconds limit);

 private:
  std::unique_ptr<common::websocket::Socket> control_;
  std::mutex requestMu_;  // guards: one request in flight
  common::Chan<nlohmann::json> replies_{64};
  common::Chan<nlohmann::json> taps_{1 << 16};
  std::jthread reader_;
};

}  // namespace tools::relay
