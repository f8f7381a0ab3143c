#pragma once
// For tests: runs one of the Node tools of tools/relay (the relay, the CONNECT proxy) as a child
// process, collects its standard output lines and reads the port it prints ("listening N").
// Stop (or destruction) ends the process with SIGTERM and reaps it.
// Thread-safe: all public methods.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/error.hpp"

namespace tools::relay {

class NodeProcess {
 public:
  NodeProcess() = default;
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // script: a file name in tools/relay ("relay.js"); waits until it prints its port.
  common::Status Start(const std::string& script, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Stop();

  int Port() const { return port_; }
  // The next output line that starts with prefix (earlier other lines are skipped), within limit.
  common::Result<std::string> WaitLine(const std::string& prefix, std::chrono::milliseconds limit);
  // Every line read so far that starts with prefix, without waiting.
  std::vector<std::string> Lines(const std::string& prefix);

  // The directory of the tools, where node_modules lives beside it.
  static std::string ToolsDir();

 private:
  int pid_ = -1;
  int port_ = 0;
  int outFd_ = -1;
  common::Chan<std::string> lines_{1 << 16};
  std::mutex mu_;  // guards: seen_
  std::vector<std::string> seen_;
  std::jthread reader_;
};

}  // namespace tools::relay
