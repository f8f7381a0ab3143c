// The relay's control events through a running connection engine: the input is one event per
// line, handed to the engine's relay queue as the relay client would; the first byte says
// whether peer attempts succeed (odd) or fail. A last echo, answered on the relay's user link,
// shows that every event before it was handled, whatever the bytes.
// One engine serves every input of the process: starting and stopping its tasks for each input
// would cost more than the events themselves. Each input ends by dropping the peer link and the
// peer's presence, so the next one starts from the relay's link as a fresh engine does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/client/connection/connection_engine.hpp"

namespace {

using namespace vesk::client;
using namespace std::chrono_literals;

// A user link that keeps what was written to it; nothing arrives on it.
class RecordingLink final : public Connection,
                            public vesk::client::user::dataHandler::SessionMeter {
 public:
  common::Status Close() override { return common::Ok(); }
  void Interrupt() override {}
  common::Result<Message> NextReader() override { return common::Fail(ErrInterrupted); }
  common::Status WriteMessage(MessageType, std::string_view data) override {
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
  common::Status Receive(std::shared_ptr<RelayQueue> q) override {
    queue = std::move(q);
    return common::Ok();
  }
  void StartConnect(const common::Context&) override { states_.Publish(true); }
  common::Feed<bool>& StateChannel() override { return states_; }
  void StopReceiving(const std::shared_ptr<RelayQueue>&) override {}
  common::Status WriteMessage(std::string_view) override { return common::Ok(); }

  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::shared_ptr<RelayQueue> queue;

 private:
  common::Feed<bool> states_;
};

// A peer attempt that fails at once or hands over the relay's own link, so the last echo is
// seen on whichever transport is selected then.
class FakeConnector final : public connection::P2PConnector {
 public:
  explicit FakeConnector(std::shared_ptr<RecordingLink> link) : link_(std::move(link)) {}
  common::Result<connection::PeerLink> Connect(const common::Context&) override {
    if (!succeed) return common::Fail(common::Error{"no offer"});
    return connection::PeerLink{link_, link_};
  }

  std::atomic<bool> succeed = false;

 private:
  std::shared_ptr<RecordingLink> link_;
};

struct RunningEngine {
  RunningEngine() {
    auto made = connection::NewEngine(relay, connector);
    if (!made || !(*made)->Start(common::Context())) std::abort();
    engine = std::move(*made);
  }
  ~RunningEngine() { engine->Stop(); }

  void Send(std::string_view event) const {
    if (!relay->queue->Send(common::Context(), std::make_shared<const std::string>(event)))
      std::abort();
  }
  // An echo after everything sent so far, and the wait for its answer.
  void AwaitHandled() {
    const std::string marker = "handled-" + std::to_string(++echoes);
    relay->link->Expect(marker);
    Send(R"({"event":"echo","data":[")" + marker + R"("]})");
    if (!relay->link->AwaitExpected()) {
      std::fputs("control_events_fuzz: an event before the last echo was never handled\n", stderr);
      std::abort();
    }
  }

  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(relay->link);
  std::unique_ptr<connection::Engine> engine;
  uint64_t echoes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static RunningEngine running;
  running.connector->succeed = (data[0] & 1) != 0;
  std::string_view events(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!events.empty()) {
    const size_t end = std::min(events.find('\n'), events.size());
    running.Send(events.substr(0, end));
    events.remove_prefix(std::min(end + 1, events.size()));
  }
  running.AwaitHandled();
  // Back to a fresh engine's state for the next input: no peer link, no peer present.
  running.Send(R"({"event":"stop_p2p"})");
  running.Send(R"({"event":"peer-waiting"})");
  return 0;
}
