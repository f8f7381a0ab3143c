#pragma once
// For tests: the fake cloud (fakecloud.js) as a child process, over TLS on 127.0.0.1 with the
// committed test CA's localhost certificate. The test scripts the handshake answers, the HTTP
// routes and the software service (the release check and the artifacts), makes the cloud send
// events or fall silent, and watches every attempt, message and request through the taps.
// Thread-safe: all public methods.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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

// How an artifact is served: as it is, one byte long, one byte short, with its first byte
// changed, or in 16 KiB blocks with a pause after each.
enum class ArtifactMode { Exact, Long, Short, Corrupt, Slow };

struct ArtifactInfo {
  int64_t size = 0;    // of the file
  std::string sha256;  // of the file, lower-case hex
};

class FakeCloud {
 public:
  FakeCloud() = default;
  ~FakeCloud();

  // apiKey: the key the handshake signatures must be made with.
  common::Status Start(const std::string& apiKey);
  void Stop();

  int Port() const { return process_.Port(); }
  // The second listener, with a self-signed certificate nobody trusts; it serves only the
  // software routes.
  int UntrustedPort() const { return untrustedPort_; }
  // wss://localhost:port + path.
  std::string Url(const std::string& path = "/kindrel") const;
  // The PEM of the CA that signed the listener's certificate.
  static std::string CaPem();

  // The answers of the next handshakes ("101", "401", ..., "refused"), then def for the rest.
  common::Status Script(const std::vector<std::string>& answers, const std::string& def = "101");
  common::Status Silent(bool on);
  // Sends {"event": event, "data": data}; dataJson empty leaves "data" out.
  common::Status Event(const std::string& event, const std::string& dataJson = "");
  common::Status SendText(const std::string& text);
  common::Status Route(const std::string& prefix, const std::vector<HttpAnswer>& answers,
                       const HttpAnswer& def = {404, "", 0});
  // The answers of the next release checks, then def, or without one the answer of a cloud with
  // no newer release than the one asked about.
  common::Status Releases(const std::vector<HttpAnswer>& answers);
  common::Status Releases(const std::vector<HttpAnswer>& answers, const HttpAnswer& def);
  // Serves the file at path as the artifact id.
  common::Result<ArtifactInfo> Artifact(const std::string& id, const std::string& path,
                                        ArtifactMode mode = ArtifactMode::Exact,
                                        int chunkDelayMs = 0);
  common::Result<nlohmann::json> Request(const nlohmann::json& request);
  // The number of handshake attempts so far.
  common::Result<int> Attempts();

  common::Result<nlohmann::json> WaitTap(const std::string& kind, std::chrono::milliseconds limit);
  // The next text the service sent, skipping its keep-alive pings when skipPings.
  common::Result<std::string> NextMessage(std::chrono::milliseconds limit, bool skipPings = true);

 private:
  common::Status releases(const std::vector<HttpAnswer>& answers,
                          const std::optional<HttpAnswer>& def);

  relay::NodeProcess process_;
  relay::ControlLink control_;
  int untrustedPort_ = 0;
};

}  // namespace tools::fakecloud
