#pragma once
// The command receiver of a session: reads every message of the user connection, tells JSON
// commands from transmit audio, looks each command up in the registry of the 76 user commands
// and queues a task that the device session runs later, one at a time. A registry entry decodes
// the command's payload into its record (strict reading), checks the receiver and channel it
// addresses and calls the command's handler; its error reaches only the runner's log.
// Thread-safety: Receive is the only reader of the connection and runs on one task; the registry
// is built once and only read.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "common/json/json.hpp"
#include "vesk/internal/client/user/dataHandler/address.hpp"
#include "vesk/internal/client/user/dataHandler/deps.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::client::user::dataHandler {

// An 18-byte frame header and at least one sample byte.
constexpr size_t kMinTxAudio = 19;

using cloudCommands::TaskQueue;
// A registry entry: (command context, deps, the envelope's raw "data"; empty when absent).
using command =
    std::function<common::Status(const common::Context&, const Deps&, std::string_view data)>;
using Registry = std::map<std::string, command, std::less<>>;

class DataHandler {
 public:
  // cmds is the device session's queue of received commands; it and clock must outlive the
  // handler. clock paces the retry after a failed read.
  DataHandler(Deps deps, TaskQueue& cmds, common::Clock& clock = common::SystemClock())
      : deps_(deps), cmds_(cmds), clock_(clock) {}

  // Reads until ctx ends; connection failures never end it.
  void Receive(const common::Context& ctx);
  // One whole message: a command is queued, anything that is not an envelope is transmit audio.
  // A command is dropped when the queue is full, except the last word on a state of the
  // session (start and stop, a receiver's mode and tuning, the transmitter's switch and
  // frequency), which takes the place of an older one of its setting (see TaskQueue), so that
  // the radio ends up as the last of them asks. Never waits.
  void Dispatch(std::string message);

 private:
  // Hands one transmit-audio message, header included, to the transmitter without waiting.
  void processAudio(std::string message);

  Deps deps_;
  TaskQueue& cmds_;
  common::Clock& clock_;
  bool txRefusalLogged_ = false;  // by the reading task, which alone handles transmit audio
};

std::unique_ptr<DataHandler> NewDataHandler(Deps deps, TaskQueue& cmds,
                                            common::Clock& clock = common::SystemClock());

// The 76 commands by name.
const Registry& registry();

// Decodes data into target unless data is empty.
template <typename T>
common::Status decode(std::string_view data, T& target) {
  if (data.empty()) return common::Ok();
  if (auto st = common::json::DecodeInto(data, target); !st) {
    return common::Fail(common::Errorf("unmarshal data: %w", st.error()));
  }
  return common::Ok();
}

// Records without an address pass.
template <typename T>
common::Status validateAddress(const T& payload, const Deps& deps) {
  if constexpr (addressed<T>) {
    if (auto st = payload.validate(deps.streams->Receivers()); !st) {
      return common::Fail(common::Errorf("address: %w", st.error()));
    }
  }
  return common::Ok();
}

// {"event":name,"data":payload} as one text message. Failures read "marshal <what>: ..." and
// "write <what>: ...", what being the event's name unless given.
template <typename T>
common::Status sendEvent(messageWriter auto& w, std::string_view name, const T& payload,
                         std::string_view what = {}) {
  if (what.empty()) what = name;
  auto data = common::json::Encode(payload);
  if (!data) return common::Fail(common::Errorf("marshal %s: %w", what, data.error()));
  auto event = common::json::Encode(std::string(name));
  if (!event) return common::Fail(common::Errorf("marshal %s: %w", what, event.error()));
  std::string text = R"({"event":)" + *event + R"(,"data":)" + *data + "}";
  if (auto st = w.WriteMessage(client::MessageType::Text, text); !st) {
    return common::Fail(common::Errorf("write %s: %w", what, st.error()));
  }
  return common::Ok();
}

}  // namespace vesk::client::user::dataHandler
