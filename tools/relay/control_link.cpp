/*
 * Connects to a tool's control socket and lets one reader thread sort the incoming messages into
 * two channels, by whether they have a "tap" key. Request writes a message and takes the next
 * reply, while NextTap and WaitTap draw from the other channel. Replies are matched to requests by
 * order alone, which is why requestMu_ is held from the write to the reply.
 */
#include "tools/relay/control_link.hpp"

namespace tools::relay {

namespace websocket = common::websocket;

// The reader's own join would wait in Read on a socket still open, so Stop closes it first.
ControlLink::~ControlLink() { Stop(); }

common::Status ControlLink::Start(NodeProcess& process,
                                  std::function<void(const nlohmann::json&)> onTap) {
  // Lines does not wait, so the tool must print its control line before the line that ends
  // NodeProcess::Start.
  auto controlLine = process.Lines("control ");
  if (controlLine.empty()) return common::Fail("the tool printed no control port");
  websocket::Options opts;
  opts.proxyFromEnvironment = false;
  // 8 is the length of "control ".
  std::string url = "ws://127.0.0.1:" + controlLine.front().substr(8) + "/control";
  auto socket = websocket::Dial(common::Context(), url, opts);
  if (!socket) return common::Fail(common::Wrap("control", socket.error()));
  control_ = std::move(*socket);
  reader_ = std::jthread([this, onTap = std::move(onTap)] {
    for (;;) {
      auto msg = control_->Read();
      if (!msg) break;
      // With false, bad text gives a discarded value instead of an exception, which would end the
      // program from this thread.
      nlohmann::json j = nlohmann::json::parse(msg->data, nullptr, false);
      if (j.is_object() && j.contains("tap")) {
        // The callback comes first because the next line moves j away.
        if (onTap) onTap(j);
        taps_.TrySend(std::move(j));
      } else {
        replies_.TrySend(std::move(j));
      }
    }
    taps_.Close();
    replies_.Close();
  });
  // The reader must already run, since the answer to this request comes through it.
  if (auto r = Request({{"op", "watch"}}); !r) return common::Fail(r.error());
  return common::Ok();
}

// Closing ends the reader's Read, and the join ensures it is done with control_ before the reset.
void ControlLink::Stop() {
  if (control_) control_->Close();
  if (reader_.joinable()) reader_.join();
  control_.reset();
}

common::Result<nlohmann::json> ControlLink::Request(const nlohmann::json& request) {
  std::lock_guard lock(requestMu_);
  if (!control_) return common::Fail("control link not started");
  if (auto st = control_->Write(websocket::FrameType::Text, request.dump()); !st) {
    return common::Fail(st.error());
  }
  auto reply = replies_.RecvFor(std::chrono::seconds(10));
  if (!reply) return common::Fail(reply.error());
  // A reply without "ok" counts as a failure.
  if (!reply->value("ok", false)) {
    return common::Fail("control: " + reply->value("error", std::string("request failed")));
  }
  return *reply;
}

common::Result<nlohmann::json> ControlLink::NextTap(std::chrono::milliseconds limit) {
  return taps_.RecvFor(limit);
}

common::Result<nlohmann::json> ControlLink::WaitTap(const std::string& kind,
                                                    std::chrono::milliseconds limit) {
  // One deadline covers all skipped taps: with a limit of 1000 ms, another kind after 300 ms
  // leaves 700. Skipped taps are gone for later calls.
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

}  // namespace tools::relay
