#pragma once
// A user connection that takes every message and never delivers one: the connection of the
// core's tests, where nothing reads from the user.
// Thread-safe: it holds no state.

#include <string_view>

#include "vesk/internal/client/types.hpp"

namespace vesk::core {

class NullConnection final : public client::Connection {
 public:
  common::Status Close() override { return {}; }
  void Interrupt() override {}
  common::Result<client::Message> NextReader() override { return common::Fail("no messages"); }
  common::Status WriteMessage(client::MessageType, std::string_view) override { return {}; }
};

}  // namespace vesk::core
