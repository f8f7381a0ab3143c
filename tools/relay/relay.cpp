/*
 * Joins a relay process and its control link into one object for tests. Start turns the options
 * into arguments, launches the script and then connects the link, whose tap callback keeps a count
 * of open links for WaitConnected. Requests and taps pass straight through to the link.
 */
#include "tools/relay/relay.hpp"

#include "common/base64.hpp"

namespace tools::relay {

Relay::~Relay() { Stop(); }

common::Status Relay::Start(const RelayOptions& options) {
  // Kept because Url derives the scheme and host from certFile later.
  options_ = options;
  std::vector<std::string> args;
  if (!options.certFile.empty()) {
    args.insert(args.end(), {"--cert", options.certFile, "--key", options.keyFile});
  }
  if (!options.announcePeers) args.push_back("--no-announce");
  if (!options.binaryTaps) args.push_back("--no-binary-taps");
  if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
  if (auto st = process_.Start("relay.js", args); !st) return st;
  // The callback counts before a tap is queued, so WaitConnected takes no taps from NextTap. A
  // count survives a replaced link where a flag would not: the new one makes it 2, the old one's
  // end 1, still connected.
  return control_.Start(process_, [this](const nlohmann::json& tap) {
    const std::string kind = tap.value("tap", std::string());
    if (kind == "connected") links_.Update([](int& n) { ++n; });
    if (kind == "disconnected") links_.Update([](int& n) { --n; });
  });
}

// The link goes first, so its reader has ended before the process is stopped.
void Relay::Stop() {
  control_.Stop();
  process_.Stop();
}

std::string Relay::Url(const std::string& path) const {
  std::string scheme = options_.certFile.empty() ? "ws" : "wss";
  // With a certificate the host is localhost, so the certificate must cover that name for a client
  // that checks it.
  std::string host = options_.certFile.empty() ? "127.0.0.1" : "localhost";
  return scheme + "://" + host + ":" + std::to_string(Port()) + path;
}

std::string Relay::ControlUrl() {
  const auto lines = process_.Lines("control ");
  if (lines.empty()) return {};
  return "ws://127.0.0.1:" + lines.back().substr(8) + "/control";
}

common::Result<nlohmann::json> Relay::Request(const nlohmann::json& request) {
  return control_.Request(request);
}

common::Status Relay::Event(const std::string& event, const std::string& dataJson) {
  nlohmann::json req{{"op", "event"}, {"event", event}};
  // dataJson must be valid JSON, as this parse throws on bad text. Empty text leaves the key out.
  if (!dataJson.empty()) req["data"] = nlohmann::json::parse(dataJson);
  auto r = Request(req);
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

common::Result<nlohmann::json> Relay::NextTap(std::chrono::milliseconds limit) {
  return control_.NextTap(limit);
}

common::Result<nlohmann::json> Relay::WaitTap(const std::string& kind,
                                              std::chrono::milliseconds limit) {
  return control_.WaitTap(kind, limit);
}

common::Status Relay::WaitConnected(std::chrono::milliseconds limit) {
  // The count is a state, not an event: a link already up returns at once.
  if (!links_.Await([](int n) { return n > 0; }, limit)) return common::Fail(common::ErrTimeout);
  return common::Ok();
}

std::string DecodeBase64(const std::string& text) {
  auto bytes = common::Base64Decode(text);
  // Text that cannot be decoded gives an empty string, the same as empty input.
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace tools::relay
