#pragma once
// A device as the registry shows and stores it: the discovered device with the local user's
// block and the cloud's ban.
// Thread-safe: a plain value.

#include <string>
#include <tuple>

#include "common/json/json.hpp"

namespace kindrel::models {

struct LockableDevice {
  std::string Serial;
  std::string Ip;    // dotted IPv4; empty for a USB receiver
  std::string Port;  // decimal; empty for a USB receiver
  bool IsBusy = false;
  bool IsBlocked = false;
  bool IsBanned = false;

  friend bool operator==(const LockableDevice&, const LockableDevice&) = default;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("serial", &LockableDevice::Serial), Field("ip", &LockableDevice::Ip),
                      Field("port", &LockableDevice::Port),
                      Field("isBusy", &LockableDevice::IsBusy),
                      Field("isBlocked", &LockableDevice::IsBlocked),
                      Field("isBanned", &LockableDevice::IsBanned));
  }
};

}  // namespace kindrel::models
