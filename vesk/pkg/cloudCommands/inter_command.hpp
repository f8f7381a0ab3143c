#pragma once
// The JSON envelope of every text message between vesk, the relay and the user
// ({"event":..., "data":..., "message":..., "type":...}), and the small interfaces of the
// objects that become, or come from, such messages. "data" is kept as its exact JSON text, so
// each event's handler decodes it into its own record.
// Thread-safe: InterCommand is a value; CreateCommandJson is a pure function apart from its log
// line.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json/json.hpp"

namespace vesk::cloudCommands {

struct InterCommand {
  std::string event;
  // A missing "data" stays unset; "data": null reads as the text null.
  common::json::Raw data;
  std::string message;  // written empty by vesk
  std::string type;     // written empty by vesk

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("event", &InterCommand::event), Field("data", &InterCommand::data),
                      Field("message", &InterCommand::message), Field("type", &InterCommand::type));
  }
};

// An outgoing event (signalling messages, peer statistics, rotator events).
class Transmitted {
 public:
  virtual ~Transmitted() = default;
  virtual std::string Event() const = 0;
  // The JSON text of the event's data; nullopt writes "data": null.
  virtual std::optional<std::string> GetJson() const = 0;
};

// An incoming signalling message (session description, ICE candidate).
class Received {
 public:
  virtual ~Received() = default;
  virtual std::string Event() const = 0;
  virtual void Handle(const common::Context& ctx) = 0;
};

// One queued user command, run by the session runner one at a time.
class Task {
 public:
  virtual ~Task() = default;
  virtual std::string Event() const = 0;
  [[nodiscard]] virtual common::Status Run(const common::Context& ctx) = 0;
};

// The queue of user commands of a session: the command receiver fills it without waiting, the
// session runner empties it.
constexpr size_t kTaskQueueSize = 128;
using TaskQueue = common::Chan<std::shared_ptr<Task>>;

// The compact envelope {"event":..., "data":..., "message":"", "type":""} of t, its data
// embedded without insignificant white space. Data that is not valid JSON, or present but
// empty, logs "Error marsahl intercmd %v" at ERROR and gives an empty text.
std::string CreateCommandJson(const Transmitted& t);

}  // namespace vesk::cloudCommands
