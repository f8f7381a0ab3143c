#pragma once
// The user link's outbox: every message for the user that is not a stream frame (command
// replies, telemetry, tuner and rotator events, log chunks, link statistics, echo answers, the
// device error) waits here for the session's frame writer, the one task that writes to the user
// Connection. A user who reads slowly holds that writer and nothing else; a source waits only as
// long as its message asks:
//  - Post: a state the user sees (the latest telemetry, a tuning result, the link statistics).
//    Never waits; a full outbox puts it in the place of the older message of the same setting
//    still waiting, so the newest of each setting reaches the user (common::SettingQueue).
//  - Offer: one of a stream of messages that may be lost, as a failed write would lose it (a
//    rotator server's messages). Never waits; a full outbox drops it and counts it.
//  - WriteMessage and Write: a message whose write result the source needs (a command reply,
//    whose failure is the command's; a log chunk, whose failure ends the stream). Waits for room
//    and for the write.
// While no writer serves the outbox, Post and Offer still queue (the writer takes them when it
// starts) and WriteMessage fails with ErrNoConnection at once, as the link does when no transport
// is selected.
// It sits below the device layer, whose sources post into it, and the user session above
// serves it to its link.
// Thread-safe: all public methods. One writer serves it at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/setting_queue.hpp"

namespace vesk::device::outbox {

// How a message goes to the user: text (one JSON envelope) or binary (a framed packet that
// starts with the user frame header).
enum class MessageType : int32_t { Text = 1, Binary = 2 };
// Its number, as %v writes it.
std::string FormatValue(MessageType type);

// What a write answers while no writer serves the outbox, as the user link answers while no
// transport is selected: before the session's link starts and after it stopped.
inline const common::Error ErrNoConnection{"no connection selected"};
// A write that finds the user link down: the relay is not connected, or no transport is
// selected (ErrNoConnection). LinkDown tells either: the message then reaches no one, which is
// no fault of its writer (a sensor frame before the relay is up).
inline const common::Error ErrLinkDown{"no connection"};
bool LinkDown(const common::Error& err);

// Room for the bursts of a session's events; the stream frames have queues of their own.
inline constexpr size_t kOutboxSize = 256;

// What a source that offers a message may log when the outbox drops it.
inline const common::Error ErrOutboxFull{"the user's outbox is full"};

// Called by the writer with the write's result, on the writer's task: it must not wait.
using Written = std::function<void(const common::Status&)>;

struct Outgoing {
  MessageType type = MessageType::Text;
  std::string data;
  Written written;  // none: the writer logs a failure itself
};

class Outbox {
 public:
  // Ends the writer's serving when destroyed, unless a later Serve took over; move-only.
  class Serving {
   public:
    Serving() = default;
    Serving(Serving&& other) noexcept;
    Serving& operator=(Serving&& other) noexcept;
    ~Serving();

   private:
    friend class Outbox;
    Serving(Outbox* outbox, uint64_t id) : outbox_(outbox), id_(id) {}
    Outbox* outbox_ = nullptr;
    uint64_t id_ = 0;
  };

  explicit Outbox(size_t capacity = kOutboxSize);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // setting names the state the message carries (not empty). False when even the places beyond
  // the capacity are taken; the message is then dropped and counted.
  bool Post(std::string_view setting, MessageType type, std::string data, Written written = {});
  // False when full: the message is dropped and counted.
  bool Offer(MessageType type, std::string data, Written written = {});
  // Waits for room and for the write; the write's result, ErrNoConnection when no writer serves
  // the outbox or its serving ends first, ctx's error when ctx ends first (the message may still
  // be written).
  common::Status Write(const common::Context& ctx, MessageType type, std::string_view data);
  // Write bounded only by the writer's serving.
  common::Status WriteMessage(MessageType type, std::string_view data);
  // Messages dropped so far by Post and Offer.
  uint64_t Dropped() const;

  // The writer's side. Serve marks the outbox served until the Serving ends or ctx does.
  [[nodiscard]] Serving Serve(const common::Context& ctx);
  std::optional<Outgoing> TryTake();
  common::Result<Outgoing> Take(const common::Context& ctx);
  // As Chan::OnSend: fn posts the writer's wake-up after every message that comes in.
  [[nodiscard]] common::WakeListener::Listening OnSend(std::function<void()> fn);
  // For tests: the messages waiting, and a watch on their number (as Chan's).
  size_t Len() const;
  [[nodiscard]] common::WakeListener::Listening OnLengthChange(std::function<void()> fn) const;

 private:
  void endServing(uint64_t id);
  // The served context, or none.
  std::optional<common::Context> serving() const;

  void countDrop();

  common::SettingQueue<Outgoing> queue_;
  // guards: serving_, servingId_, cancelServing_, dropped_; the writer sets and ends the
  // serving, each Write reads it, a source whose message is dropped counts it
  mutable std::mutex mu_;
  std::optional<common::Context> serving_;
  uint64_t servingId_ = 0;
  common::CancelFunc cancelServing_;
  uint64_t dropped_ = 0;
};

}  // namespace vesk::device::outbox
