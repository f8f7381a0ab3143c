// The relay's control events through a running connection engine: the input is one event per
// line, handed to the engine's relay queue as the relay client would; the first byte says
// whether peer attempts succeed (odd) or fail. A last echo, answered on the relay's user link,
// shows that every event before it was handled, whatever the bytes; then the engine stops.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vesk/internal/client/connection/connection_engine.hpp"

namespace {

using namespace vesk::client;
using namespace std::chrono_literals;

// A user link that keeps what was written to it; nothing arrives on it.
class RecordingLink final : public Connection, public vesk::dataHandler::SessionMeter {
 public:
  [[nodiscard]] common::Status Close() override { return common::Ok(); }
  void Interrupt() override {}
  [[nodiscard]] common::Result<Message> NextReader() override {
    return common::Fail(ErrInterrupted);
  }
  [[nodiscard]] common::Status WriteMessage(MessageType, std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (data.find(want_) != std::string_view::npos) seen_ = true;
    }
    written_.notify_all();
    return common::Ok();
  }
  void ObservePong(int64_t) override {}
  void SubscribeStats(bool) override {}

  void Expect(std::string marker) {
    std::lock_guard lock(mu_);
    want_ = std::move(marker);
    seen_ = false;
  }
  bool AwaitExpected() {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, 10s, [this] { return seen_; });
  }

 private:
  std::mutex mu_;  // guards: want_, seen_
  std::condition_variable written_;
  std::string want_ = "\x01";
  bool seen_ = false;
};

// The relay client as the engine sees it: the test hands messages to the subscribed queue.
class FakeRelay final : public CloudClient {
 public:
  std::shared_ptr<vesk::client::Connection> Connection() override { return link; }
  [[nodiscard]] common::Status Receive(std::shared_ptr<RelayQueue> q) override {
    queue = std::move(q);
    return common::Ok();
  }
  void StartConnect(const common::Context&) override { states_.Publish(true); }
  common::Feed<bool>& StateChannel() override { return states_; }
  void StopReceiving(const std::shared_ptr<RelayQueue>&) override {}
  [[nodiscard]] common::Status WriteMessage(std::string_view) override { return common::Ok(); }

  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::shared_ptr<RelayQueue> queue;

 private:
  common::Feed<bool> states_;
};

// A peer attempt that fails at once or hands over the relay's own link, so the last echo is
// seen on whichever transport is selected then.
class FakeConnector final : public connection::P2PConnector {
 public:
  FakeConnector(bool succeed, std::shared_ptr<RecordingLink> link)
      : succeed_(succeed), link_(std::move(link)) {}
  [[nodiscard]] common::Result<connection::PeerLink> Connect(const common::Context&) override {
    if (!succeed_) return common::Fail(common::Error{"no offer"});
    return connection::PeerLink{link_, link_};
  }

 private:
  bool succeed_;
  std::shared_ptr<RecordingLink> link_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static uint64_t inputs = 0;
  auto relay = std::make_shared<FakeRelay>();
  auto engine =
      connection::NewEngine(relay, std::make_shared<FakeConnector>(data[0] & 1, relay->link));
  if (!engine || !(*engine)->Start(common::Context())) std::abort();
  const common::Context forever;
  std::string_view events(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!events.empty()) {
    const size_t end = std::min(events.find('\n'), events.size());
    if (!relay->queue->Send(forever, std::make_shared<const std::string>(events.substr(0, end))))
      std::abort();
    events.remove_prefix(std::min(end + 1, events.size()));
  }
  const std::string marker = "handled-" + std::to_string(++inputs);
  relay->link->Expect(marker);
  const std::string last = R"({"event":"echo","data":[")" + marker + R"("]})";
  if (!relay->queue->Send(forever, std::make_shared<const std::string>(last))) std::abort();
  if (!relay->link->AwaitExpected()) {
    std::fputs("control_events_fuzz: an event before the last echo was never handled\n", stderr);
    std::abort();
  }
  (*engine)->Stop();
  return 0;
}
