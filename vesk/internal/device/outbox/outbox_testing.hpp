#pragma once
// For tests of the outbox's sources without a whole session: an outbox whose messages a task of
// its own writes to a connection, one at a time, as the session's frame writer does. Served from
// construction to destruction. Drain lets a test read the connection once everything its source
// posted so far is written.

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/testing.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"

namespace vesk::device::outbox::testing {

class ServedOutbox {
 public:
  // conn: anything with the user link's WriteMessage(MessageType, std::string_view) -> Status,
  // which outlives the outbox.
  template <typename Conn>
  explicit ServedOutbox(Conn& conn, size_t capacity = kOutboxSize)
      : ServedOutbox([&conn](MessageType type,
                             std::string_view data) { return conn.WriteMessage(type, data); },
                     capacity) {}
  ~ServedOutbox() { Stop(); }
  // Ends the serving (a test whose session writer takes over calls it first).
  void Stop() {
    cancel_();
    if (writer_.joinable()) writer_.join();
    serving_ = {};
  }
  ServedOutbox(const ServedOutbox&) = delete;
  ServedOutbox& operator=(const ServedOutbox&) = delete;

  Outbox& operator*() { return outbox_; }
  Outbox* operator->() { return &outbox_; }

  // Waits until every message queued before the call has been written; false after the
  // deadline.
  [[nodiscard]] bool Drain() {
    auto done = std::make_shared<common::Chan<char>>(1);
    if (!outbox_.Post("testing: drained", kDrainMark, {},
                      [done](const common::Status&) { (void)done->TrySend(0); })) {
      return false;
    }
    return done->RecvFor(common::testing::kDeadline).has_value();
  }

 private:
  using writeFn = std::function<common::Status(MessageType, std::string_view)>;
  ServedOutbox(writeFn write, size_t capacity) : outbox_(capacity) {
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    cancel_ = cancel;
    serving_ = outbox_.Serve(ctx);
    writer_ = std::jthread([this, write = std::move(write), ctx] {
      for (;;) {
        common::Result<Outgoing> msg = outbox_.Take(ctx);
        if (!msg) return;
        if (msg->type == kDrainMark) {
          msg->written(common::Ok());
          continue;
        }
        common::Status st = write(msg->type, msg->data);
        if (msg->written) msg->written(st);
      }
    });
  }

  // A mark the writer takes in its turn and does not write.
  static constexpr MessageType kDrainMark = static_cast<MessageType>(0);

  Outbox outbox_;
  common::CancelFunc cancel_;
  Outbox::Serving serving_;
  std::jthread writer_;
};

}  // namespace vesk::device::outbox::testing
