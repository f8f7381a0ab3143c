/*
 * Names the setting a user command changes, and writes outgoing events as envelope text. The text
 * overload of StateSetting rejects non-objects cheaply through MayBeEnvelope, decodes the rest and
 * defers to the other overload, which looks into data only for per-receiver events.
 * CreateCommandJson goes the opposite way, from event to text.
 */
#include "vesk/pkg/cloudCommands/inter_command.hpp"

#include "common/format.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::cloudCommands {

bool MayBeEnvelope(std::string_view message) {
  const size_t first = message.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && message[first] == '{';
}

namespace {

// Three session-wide settings (run, tx_enable, tx_frequency) plus modulation and osc for each
// receiver: 3 + 2 * 16 = 35.
static_assert(3 + 2 * kSettingReceivers <= TaskQueue::kSettingPlaces,
              "every setting must find a place beyond a full queue");

// The address of a receiver's command, as far as its setting needs it.
struct receiverOf {
  std::optional<int64_t> receiver;
  static constexpr auto JsonFields() {
    return std::tuple(common::json::Field("receiver", &receiverOf::receiver));
  }
};

}  // namespace

std::optional<std::string> StateSetting(const InterCommand& command) {
  const std::string& event = command.event;
  if (event == "start" || event == "stop") return "run";
  if (event == "tx_enable" || event == "tx_frequency") return event;
  if (event != "modulation" && event != "osc") return std::nullopt;
  // A receiver no device has is a command like any other: it fails when it runs.
  auto address = common::json::Decode<receiverOf>(command.data.Text());
  // Receivers 0 to 15 pass; -1, 16 or a missing one names no setting.
  if (!address || !address->receiver || *address->receiver < 0 ||
      *address->receiver >= kSettingReceivers) {
    return std::nullopt;
  }
  // An osc command for receiver 2 gives "osc 2", distinct from "osc 3" and "modulation 2".
  return common::Sprintf("%s %d", event, *address->receiver);
}

std::optional<std::string> StateSetting(std::string_view message) {
  if (!MayBeEnvelope(message)) return std::nullopt;
  auto command = common::json::Decode<InterCommand>(message);
  if (!command) return std::nullopt;
  return StateSetting(*command);
}

std::string CreateCommandJson(const Transmitted& t) {
  InterCommand cmd;
  // On nullopt, data stays unset and is encoded as null.
  if (std::optional<std::string> data = t.GetJson()) cmd.data = common::json::Raw(std::move(*data));
  cmd.event = t.Event();
  common::Result<std::string> text = common::json::Encode(cmd);
  if (!text) {
    logs::Errorf("Error marsahl intercmd %v", text.error());
    return {};
  }
  return std::move(*text);
}

}  // namespace vesk::cloudCommands
