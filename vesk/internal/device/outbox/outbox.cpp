/*
 * Queues messages from many sources for one writer task and carries a write's result back to the
 * source that waits for it. A message comes in through Post, Offer or Write and leaves through
 * TryTake or Take, with a callback for the writer's report. Write needs a live serving, so Serve
 * must come first; Post and Offer queue without one. The mutex covers the serving and the drop
 * count, while the queue is used outside it.
 */
#include "vesk/internal/device/outbox/outbox.hpp"

#include <memory>
#include <utility>

namespace vesk::device::outbox {

std::string FormatValue(MessageType type) { return std::to_string(static_cast<int32_t>(type)); }

bool LinkDown(const common::Error& err) {
  return common::Is(err, ErrLinkDown) || common::Is(err, ErrNoConnection);
}

Outbox::Serving::Serving(Serving&& other) noexcept
    : outbox_(std::exchange(other.outbox_, nullptr)), id_(other.id_) {}

Outbox::Serving& Outbox::Serving::operator=(Serving&& other) noexcept {
  if (this != &other) {
    // With id 1 held and a new Serve on the same outbox assigned here, the outbox is already at id
    // 2, so endServing(1) returns early and the new serving stays.
    if (outbox_) outbox_->endServing(id_);
    outbox_ = std::exchange(other.outbox_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Outbox::Serving::~Serving() {
  if (outbox_) outbox_->endServing(id_);
}

Outbox::Outbox(size_t capacity) : queue_(capacity) {}

bool Outbox::Post(std::string_view setting, MessageType type, std::string data, Written written) {
  if (queue_.Post(setting, Outgoing{type, std::move(data), std::move(written)})) return true;
  countDrop();
  return false;
}

bool Outbox::Offer(MessageType type, std::string data, Written written) {
  if (queue_.TrySend(Outgoing{type, std::move(data), std::move(written)})) return true;
  countDrop();
  return false;
}

common::Status Outbox::Write(const common::Context& ctx, MessageType type, std::string_view data) {
  std::optional<common::Context> served = serving();
  // A serving whose context has ended stays stored until its Serving ends or another replaces it,
  // so finding one is not enough.
  if (!served || served->Done()) return common::Fail(ErrNoConnection);
  // Waits on ctx and on the serving together: a writer that stops leaves no source waiting.
  auto [waiting, endWaiting] = common::WithCancel(ctx);
  common::Context::Registration servingEnds = served->OnDone(endWaiting);
  // The message can stay queued after this call gives up, so the callback shares ownership of the
  // channel; with room for one result, the writer's TrySend needs no reader.
  auto result = std::make_shared<common::Chan<common::Status>>(1);
  common::Status queued = queue_.Send(
      waiting, Outgoing{type, std::string(data),
                        [result](const common::Status& st) { (void)result->TrySend(st); }});
  // The outer result tells whether an answer came, the inner one is the write's own, so a failed
  // write returns its own error and not ErrNoConnection.
  common::Result<common::Status> written =
      queued ? result->Recv(waiting) : common::Result<common::Status>(common::Fail(queued.error()));
  endWaiting();
  if (written) return *written;
  if (ctx.Done()) return ctx.Err();
  return common::Fail(ErrNoConnection);
}

common::Status Outbox::WriteMessage(MessageType type, std::string_view data) {
  return Write(common::Context::Background(), type, data);
}

uint64_t Outbox::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Outbox::countDrop() {
  std::lock_guard lock(mu_);
  ++dropped_;
}

Outbox::Serving Outbox::Serve(const common::Context& ctx) {
  auto [served, cancel] = common::WithCancel(ctx);
  common::CancelFunc replaced;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(cancelServing_, cancel);
    serving_ = served;
    id = ++servingId_;
  }
  // Writes waiting on the replaced serving end with ErrNoConnection, though a message already
  // queued can still go out through the new writer.
  if (replaced) replaced();
  return Serving(this, id);
}

void Outbox::endServing(uint64_t id) {
  common::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (id != servingId_) return;
    serving_.reset();
    cancel = std::exchange(cancelServing_, nullptr);
  }
  // Outside the lock: the waiting writes wake and read the serving again.
  if (cancel) cancel();
}

std::optional<common::Context> Outbox::serving() const {
  std::lock_guard lock(mu_);
  return serving_;
}

std::optional<Outgoing> Outbox::TryTake() { return queue_.TryRecv(); }

common::Result<Outgoing> Outbox::Take(const common::Context& ctx) { return queue_.Recv(ctx); }

common::WakeListener::Listening Outbox::OnSend(std::function<void()> fn) {
  return queue_.OnSend(std::move(fn));
}

size_t Outbox::Len() const { return queue_.Len(); }

common::WakeListener::Listening Outbox::OnLengthChange(std::function<void()> fn) const {
  return queue_.OnLengthChange(std::move(fn));
}

}  // namespace vesk::device::outbox
