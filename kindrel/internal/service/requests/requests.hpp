#pragma once
// The request bodies of the local API. Keys a record does not have are ignored.
// Thread-safe: plain values.

#include <optional>
#include <string>
#include <tuple>

#include "common/json/json.hpp"

namespace kindrel::service::requests {

// POST /api/devices: lock or unlock one device.
struct Block {
  std::string serial;
  bool block = false;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("serial", &Block::serial), Field("block", &Block::block));
  }
};

// POST /api/location: {"event": "update"} asks for a fresh lookup.
struct UpdateLocation {
  std::string event;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("event", &UpdateLocation::event));
  }
};

// POST /api/update: {"action": "check"|"install", "force": bool} or {"auto": bool}.
struct UpdateRequest {
  std::string action;
  bool force = false;
  std::optional<bool> autoUpdate;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("action", &UpdateRequest::action),
                      Field("force", &UpdateRequest::force),
                      Field("auto", &UpdateRequest::autoUpdate));
  }
};

}  // namespace kindrel::service::requests
