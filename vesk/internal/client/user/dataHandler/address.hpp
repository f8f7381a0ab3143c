#pragma once
// The receiver and channel a command addresses, embedded at the front of the payload records
// that target a receiver, and their check against the device's receiver count (every receiver,
// enabled or not). Absent and null both leave an address missing, which is an error of its own,
// so receiver 0 and "no receiver" stay apart.
// Thread-safety: values.

#include <optional>
#include <tuple>

#include "common/error.hpp"
#include "common/json/json.hpp"

namespace vesk::client::user::dataHandler {

struct ReceiverAddress {
  std::optional<int> receiver;

  common::Status validate(int receivers) const;
  int r() const { return *receiver; }

  static constexpr auto JsonFields() {
    return std::tuple(common::json::Field("receiver", &ReceiverAddress::receiver));
  }
};

// channel 0 is the receiver's main path, 1 its sub-receiver.
struct ChannelAddress : ReceiverAddress {
  std::optional<int> channel;

  common::Status validate(int receivers) const;
  int ch() const { return *channel; }

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("receiver", &ChannelAddress::receiver),
                      Field("channel", &ChannelAddress::channel));
  }
};

// A record that carries an address.
template <typename T>
concept addressed = requires(const T& t) {
  { t.validate(0) } -> std::same_as<common::Status>;
};

// The record's own fields behind its address's: Fields(&T::a, ...) in a record's JsonFields.
template <typename Address, typename... F>
constexpr auto addressedFields(F... fields) {
  return std::tuple_cat(Address::JsonFields(), std::tuple(fields...));
}

}  // namespace vesk::client::user::dataHandler
