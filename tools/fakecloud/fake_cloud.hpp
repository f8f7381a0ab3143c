#pragma once
// For tests: the fake cloud (fakecloud.js) as a child process, over TLS on 127.0.0.1 with the
// committed test CA's localhost certificate. The test scripts the handshake answers and the HTTP
// routes, makes the cloud send events or fall silent, and watches every attempt, message and
// request through the taps.
// Thread-safe: all public methods.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tools/relay/control_link.hpp"
#include "tools/relay/node_process.hpp"

namespace tools::fakecloud {

struct HttpAnswer {
  int status = 200;
  std::string body;
  int delayMs = 0;
};

class FakeCloud {
 public:
  FakeCloud() = default;
  ~FakeCloud();

  // apiKey: the key the handshake signatures must be made with.
  [[nodiscard]] common::Status Start(const std::string& apiKey);
  void Stop();

  int Port() const { return process_.Port(); }
  // wss://localhost:port + path.
  std::string Url(const std::string& path = "/kindrel") const;
  // The PEM of the CA that signed the listener's certificate.
  static std::string CaPem();

  // The answers of the next handshakes ("101", "401", ..., "refused"), then def for the rest.
  [[nodiscard]] common::Status Script(const std::vector<std::string>& answers,
                                      const std::string& def = "101");
  [[nodiscard]] common::Status Silent(bool on);
  // Sends {"event": event, "data": data}; dataJson empty leaves "data" out.
  [[nodiscard]] common::Status Event(const std::string& event, const std::string& dataJson = "");
  [[nodiscard]] common::Status SendText(const std::string& text);
  [[nodiscard]] common::Status Route(const std::string& prefix,
                                     const std::vector<HttpAnswer>& answers,
                                     const HttpAnswer& def = {404, "", 0});
  [[nodiscard]] common::Result<nlohmann::json> Request(const nlohmann::json& request);
  // The number of handshake attempts so far.
  [[nodiscard]] common::Result<int> Attempts();

  [[nodiscard]] common::Result<nlohmann::json> WaitTap(const std::string& kind,
                                                       std::chrono::milliseconds limit);
  // The next text the service sent, skipping its keep-alive pings when skipPings.
  [[nodiscard]] common::Result<std::string> NextMessage(std::chrono::milliseconds limit,
                                                        bool skipPings = true);

 private:
  relay::NodeProcess process_;
  relay::ControlLink control_;
};

}  // namespace tools::fakecloud
