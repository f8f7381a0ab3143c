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
#include <string_view>
#include <tuple>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json/json.hpp"
#include "common/setting_queue.hpp"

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

// Whether message may be an envelope at all: a JSON object, so its first byte past JSON white
// space is an opening brace. The user's binary frames (transmit audio, which begins with its
// frame header's type) never are, so the relay's readers tell them apart without decoding them.
bool MayBeEnvelope(std::string_view message);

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
  virtual common::Status Run(const common::Context& ctx) = 0;
};

// The queue of user commands of a session: the command receiver fills it without waiting, the
// session runner takes them in order. A command that carries the user's word on a state of the
// session names its setting (StateSetting), so a flood never loses the newest of them.
constexpr size_t kTaskQueueSize = 128;
using TaskQueue = common::SettingQueue<std::shared_ptr<Task>>;

// The setting a user's command sets, for the commands that carry his word on a state of the
// session: the radio running or not ("start" and "stop" share one), a receiver's mode and tuning
// ("modulation", "osc"; per receiver below kSettingReceivers), the transmitter's switch and
// frequency. None for every other message, and for one that is no envelope. The settings are
// fewer than a SettingQueue's places beyond its capacity, so the newest of each always fits.
inline constexpr int kSettingReceivers = 16;
std::optional<std::string> StateSetting(const InterCommand& command);
std::optional<std::string> StateSetting(std::string_view message);

// The compact envelope {"event":..., "data":..., "message":"", "type":""} of t, its data
// embedded without insignificant white space. Data that is not valid JSON, or present but
// empty, logs "Error marsahl intercmd %v" at ERROR and gives an empty text.
std::string CreateCommandJson(const Transmitted& t);

}  // namespace vesk::cloudCommands
