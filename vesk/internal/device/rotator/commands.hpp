#pragma once
// The events the rotator client sends to the user: the end of a link (or a dial that failed),
// and each message of the rotator server, embedded as JSON in the event's data.
// Thread-safe: values.

#include <optional>
#include <string>
#include <tuple>

#include "common/json/json.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"

namespace vesk::device::rotator {

// "rotator_closed": status is the dial error's text, or empty when an open link ended.
struct Closed final : public cloudCommands::Transmitted {
  std::string Status;

  std::string Event() const override { return "rotator_closed"; }
  std::optional<std::string> GetJson() const override;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("status", &Closed::Status));
  }
};

// "new_rotator_message": Type is "text" or "binary"; Message the server's bytes, which must be
// one JSON value to be embedded.
struct NewMessage final : public cloudCommands::Transmitted {
  std::string Type;
  std::string Message;

  std::string Event() const override { return "new_rotator_message"; }
  // Bytes that are not one JSON value log "Failed to marshal new_rotator_message: %v" at ERROR
  // and give no data, so the event carries "data": null.
  std::optional<std::string> GetJson() const override;
};

}  // namespace vesk::device::rotator
