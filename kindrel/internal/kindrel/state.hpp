#pragma once
// The service's cloud state as the local API reports it, and the state of a service that has no
// cloud link because its credentials could not be read.
// Thread-safe: FixedState is immutable.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace kindrel::kindrel {

enum class State : int32_t {
  Connecting = 0,
  Ok = 1,
  Connection = 2,
  Conflict = 3,
  Config = 4,
  Unauthorized = 5,
  Outdated = 6,
  RateLimited = 7,
  ConfigMissing = 8,
  ConfigMany = 9,
};

// "connecting", "ok", ..., "config-many"; "" for a value outside the table.
std::string_view StateWord(State state);

class StateReporter {
 public:
  virtual ~StateReporter() = default;
  virtual State GetState() const = 0;
};

class FixedState final : public StateReporter {
 public:
  explicit FixedState(State state) : state_(state) {}
  State GetState() const override { return state_; }

 private:
  const State state_;
};

// The fixed state for a credentials read error: no file 8, several files 9, anything else 4.
State ConfigState(const common::Error& err);

}  // namespace kindrel::kindrel
