#include "vesk/internal/client/user/dataHandler/log_streamer.hpp"

#include <cstring>

#include "common/format.hpp"

namespace vesk::client::user::dataHandler {

using device::commands::headers::Client;

LogStreamer::LogStreamer(logSource& source, LevelSetter& levels, device::outbox::Outbox& outbox)
    : source_(source), levels_(levels), outbox_(outbox), frame_(Client::kSize + kMaxLogChunk) {
  header_.Type = device::commands::headers::kLogsFrame;
}

LogStreamer::~LogStreamer() { halt(); }

std::unique_ptr<LogStreamer> NewLogStreamer(logSource& source, LevelSetter& levels,
                                            device::outbox::Outbox& outbox) {
  return std::make_unique<LogStreamer>(source, levels, outbox);
}

void LogStreamer::Start(const common::Context& ctx, logs::Level level) {
  levels_.SetLevel(level);
  std::lock_guard lock(mu_);
  if (run_) return;
  // No stream runs, so the last task has passed its use of mu_ and ends at once.
  if (task_.joinable()) task_.join();
  auto [child, cancel] = common::WithCancel(ctx);
  auto promise = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> done = promise->get_future().share();
  uint64_t id = ++lastId_;
  run_ = running{cancel, done, id};
  task_ = std::jthread([this, child, cancel, id, promise] {
    // The ring's own error (a failed write, the end of ctx) ends the stream and is not logged.
    bool failed = false;
    (void)source_.Stream(child, [this, &failed](std::string_view chunk) {
      auto s = send(chunk);
      if (!s) failed = true;
      return s;
    });
    {
      std::lock_guard held(mu_);
      if (run_ && run_->id == id) run_.reset();
    }
    cancel();
    promise->set_value(failed);
  });
}

bool LogStreamer::halt() {
  std::optional<running> r;
  {
    std::lock_guard lock(mu_);
    r.swap(run_);
  }
  if (!r) return false;
  r->cancel();
  // A stream whose write failed has ended by itself, even if its entry was still here: the
  // link is broken, so no end-of-logs frame follows.
  return !r->done.get();
}

common::Status LogStreamer::Stop() {
  if (!halt()) return common::Ok();
  return send({});
}

void LogStreamer::Disconnect() {
  halt();
  source_.Reset();
  levels_.SetLevel(logs::Level::INFO);
}

common::Status LogStreamer::send(std::string_view chunk) {
  if (chunk.size() > kMaxLogChunk) {
    return common::Fail(common::Sprintf("logs chunk of %d bytes exceeds the frame limit %d",
                                        chunk.size(), kMaxLogChunk));
  }
  header_.Length = static_cast<uint16_t>(chunk.size());
  header_.Put(frame_);
  if (!chunk.empty()) std::memcpy(frame_.data() + Client::kSize, chunk.data(), chunk.size());
  // Waits for the write: its failure ends the stream.
  return outbox_.WriteMessage(
      client::MessageType::Binary,
      std::string_view(reinterpret_cast<const char*>(frame_.data()), Client::kSize + chunk.size()));
}

}  // namespace vesk::client::user::dataHandler
