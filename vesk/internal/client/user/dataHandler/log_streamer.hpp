#pragma once
// Carries the run's unsent log lines to the user as binary frames of type 3 (the 18-byte user
// frame header, then whole lines) through the session's outbox, and marks the end of a stream
// with an empty frame. At most one streaming task runs; a second Start only changes the level.
// Thread-safety: Start and Stop run on the command task, Disconnect on the session's task; mu_
// is never held while waiting, so the streaming task can take it on its way out. frame_ is used
// only by the streaming task, and by Stop after the task has ended.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "vesk/internal/client/user/dataHandler/deps.hpp"
#include "vesk/internal/device/commands/headers/client.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/pkg/logs/buffer.hpp"

namespace vesk::client::user::dataHandler {

// The largest chunk one frame carries: the log ring's size.
constexpr size_t kMaxLogChunk = 65535;

class LogStreamer final : public LogControl {
 public:
  LogStreamer(logSource& source, LevelSetter& levels, device::outbox::Outbox& outbox);
  // Ends a running stream without its end-of-logs frame.
  ~LogStreamer() override;

  // Sets the level, then starts streaming unless a stream runs.
  void Start(const common::Context& ctx, logs::Level level) override;
  // Ends the stream; if one ran and none of its writes failed, sends the end-of-logs frame and
  // returns that write's result.
  common::Status Stop() override;
  // The user left: ends the stream without an end-of-logs frame, drops the unsent lines and puts
  // the level back to INFO.
  void Disconnect();

 private:
  struct running {
    common::CancelFunc cancel;
    std::shared_future<bool> done;  // true: the stream ended on a failed write
    uint64_t id = 0;                // tells this task's entry from a later one's
  };

  // Ends the running stream; true when one ran and its writes held, so it wants its end frame.
  bool halt();
  common::Status send(std::string_view chunk);

  logSource& source_;
  LevelSetter& levels_;
  device::outbox::Outbox& outbox_;
  // guards: run_, lastId_; the command runner (Start, Stop), the watchdog's Disconnect and the
  // streaming task's end meet here
  std::mutex mu_;
  std::optional<running> run_;
  uint64_t lastId_ = 0;
  device::commands::headers::Client header_;
  std::vector<uint8_t> frame_;
  // The last streaming task; joined before the next one starts (it has ended by then).
  std::jthread task_;
};

// The run's log ring as the streamer's source.
class BufferSource final : public logSource {
 public:
  explicit BufferSource(logs::Buffer& buffer) : buffer_(buffer) {}
  void Reset() override { buffer_.Reset(); }
  common::Status Stream(const common::Context& ctx, const Send& send) override {
    return buffer_.Stream(ctx, send);
  }

 private:
  logs::Buffer& buffer_;
};

std::unique_ptr<LogStreamer> NewLogStreamer(logSource& source, LevelSetter& levels,
                                            device::outbox::Outbox& outbox);

}  // namespace vesk::client::user::dataHandler
