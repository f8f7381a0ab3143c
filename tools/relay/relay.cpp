#include "tools/relay/relay.hpp"

#include <openssl/evp.h>

namespace tools::relay {

namespace websocket = common::websocket;

Relay::~Relay() { Stop(); }

common::Status Relay::Start(const RelayOptions& options) {
  options_ = options;
  std::vector<std::string> args;
  if (!options.certFile.empty()) {
    args.insert(args.end(), {"--cert", options.certFile, "--key", options.keyFile});
  }
  if (!options.announcePeers) args.push_back("--no-announce");
  if (auto st = process_.Start("relay.js", args); !st) return st;
  websocket::Options opts;
  opts.proxyFromEnvironment = false;
  auto controlLine = process_.Lines("control ");
  if (controlLine.empty()) return common::Fail("relay printed no control port");
  std::string controlUrl = "ws://127.0.0.1:" + controlLine.front().substr(8) + "/control";
  auto socket = websocket::Dial(common::Context(), controlUrl, opts);
  if (!socket) return common::Fail(common::Wrap("relay control", socket.error()));
  control_ = std::move(*socket);
  reader_ = std::jthread([this] {
    for (;;) {
      auto msg = control_->Read();
      if (!msg) break;
      nlohmann::json j = nlohmann::json::parse(msg->data, nullptr, false);
      if (j.is_object() && j.contains("tap")) {
        taps_.TrySend(std::move(j));
      } else {
        replies_.TrySend(std::move(j));
      }
    }
    taps_.Close();
    replies_.Close();
  });
  if (auto r = Request({{"op", "watch"}}); !r) return common::Fail(r.error());
  return common::Ok();
}

void Relay::Stop() {
  if (control_) control_->Close();
  if (reader_.joinable()) reader_.join();
  control_.reset();
  process_.Stop();
}

std::string Relay::Url(const std::string& path) const {
  std::string scheme = options_.certFile.empty() ? "ws" : "wss";
  std::string host = options_.certFile.empty() ? "127.0.0.1" : "localhost";
  return scheme + "://" + host + ":" + std::to_string(Port()) + path;
}

common::Result<nlohmann::json> Relay::Request(const nlohmann::json& request) {
  std::lock_guard lock(requestMu_);
  if (!control_) return common::Fail("relay not started");
  if (auto st = control_->Write(websocket::FrameType::Text, request.dump()); !st) {
    return common::Fail(st.error());
  }
  auto reply = replies_.RecvFor(std::chrono::seconds(10));
  if (!reply) return common::Fail(reply.error());
  if (!reply->value("ok", false)) {
    return common::Fail("relay: " + reply->value("error", std::string("request failed")));
  }
  return *reply;
}

common::Status Relay::Event(const std::string& event, const std::string& dataJson) {
  nlohmann::json req{{"op", "event"}, {"event", event}};
  if (!dataJson.empty()) req["data"] = nlohmann::json::parse(dataJson);
  auto r = Request(req);
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

common::Result<nlohmann::json> Relay::NextTap(std::chrono::milliseconds limit) {
  return taps_.RecvFor(limit);
}

common::Result<nlohmann::json> Relay::WaitTap(const std::string& kind,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return common::Fail(common::ErrTimeout);
    auto tap = taps_.RecvFor(std::chrono::duration_cast<common::Duration>(left));
    if (!tap) return tap;
    if (tap->value("tap", std::string()) == kind) return tap;
  }
}

common::Status Relay::WaitConnected(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = Request({{"op", "status"}});
    if (r && r->value("vesk", false)) return common::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return common::Fail(common::ErrTimeout);
}

std::string DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace tools::relay
