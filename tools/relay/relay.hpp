#pragma once
// For tests: the local relay (relay.js) as a child process with its control socket. The test
// drives vesk's side of the relay through Request (inject events, send raw frames, close or drop
// the link) and watches what vesk sends through NextTap.
// Thread-safe: all public methods.

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/chan.hpp"
#include "common/testing.hpp"
#include "common/websocket/client.hpp"
#include "tools/relay/control_link.hpp"
#include "tools/relay/node_process.hpp"

namespace tools::relay {

struct RelayOptions {
  std::string certFile;  // PEM files for wss; empty for ws
  std::string keyFile;
  bool announcePeers = false;
  // false: vesk's binary messages are not tapped, which spares the relay's core the copy of
  // every audio frame and spectrum line for a test that reads none of them.
  bool binaryTaps = true;
  int port = 0;  // 0: the system chooses; a relay started again takes its old port
};

class Relay {
 public:
  Relay() = default;
  ~Relay();

  common::Status Start(const RelayOptions& options = {});
  void Stop();

  int Port() const { return process_.Port(); }
  // The URL vesk dials: scheme://127.0.0.1:port + path.
  std::string Url(const std::string& path = "/vesk") const;

  // The control socket's URL, for a second controller (a script that plays the cloud).
  std::string ControlUrl();

  // Sends one control request and waits for its answer; an error when it says ok false.
  common::Result<nlohmann::json> Request(const nlohmann::json& request);
  // Sends the cloud's envelope of event with data (a JSON text, or empty for null).
  common::Status Event(const std::string& event, const std::string& dataJson = "");
  // The next event of vesk's link ({"tap": "connected"|"disconnected"|"message", ...}).
  common::Result<nlohmann::json> NextTap(std::chrono::milliseconds limit);
  // Waits for the next tap of the given kind, skipping others.
  common::Result<nlohmann::json> WaitTap(const std::string& kind, std::chrono::milliseconds limit);
  // Waits until vesk's link is up.
  common::Status WaitConnected(std::chrono::milliseconds limit);

 private:
  RelayOptions options_;
  NodeProcess process_;
  // vesk's open links, from the taps: a new link replaces the old one, which closes after it.
  // Declared before the control link, whose reader updates it.
  common::testing::Watched<int> links_{0};
  ControlLink control_;
};

// Decodes the base64 of a tap.
std::string DecodeBase64(const std::string& text);

}  // namespace tools::relay
