#pragma once
// The start arguments that the service hands each vesk: the device, the cloud relay's connection
// URL, the ICE servers and the user's restrictions, written as JSON in this key order and sealed
// with AES-GCM under the start-file key shared with vesk.
// Thread-safe: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json/json.hpp"
#include "common/seal.hpp"
#include "kindrel/internal/client/cloud/commands/commands.hpp"
#include "kindrel/internal/models/lockable_device.hpp"

namespace kindrel::kindrel::vesk {

using IceServer = client::cloud::commands::IceServer;

struct UserRestrictions {
  bool TxEnabled = false;
  bool IsSharing = false;
  std::optional<bool> SharingMode;  // true for a shared start in mode "MULTIPLE", else null

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("tx_enabled", &UserRestrictions::TxEnabled),
                      Field("is_sharing", &UserRestrictions::IsSharing),
                      Field("sharing_mode", &UserRestrictions::SharingMode));
  }
};

struct StartArgs {
  models::LockableDevice DeviceInfo;  // "isBlocked" and "isBanned" always false
  std::string Url;
  std::optional<std::vector<IceServer>> IceServers;  // null when the start had none
  UserRestrictions Restrictions;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("deviceInfo", &StartArgs::DeviceInfo), Field("url", &StartArgs::Url),
                      Field("iceServers", &StartArgs::IceServers),
                      Field("restrictions", &StartArgs::Restrictions));
  }
};

// The seal of the start file: a fresh nonce per call.
using common::EncryptAES;

// The start-file key of the setting that vesk reads too (start.key beside the executables, or
// the file VESK_KEY_FILE names, which the child inherits), created when it does not exist. A
// file that exists but is refused is never replaced: its error names the file.
common::Result<std::vector<uint8_t>> LoadStartKey();

}  // namespace kindrel::kindrel::vesk
