#pragma once
// The rotator URL as it may appear in logs and errors: the user types it, and it may carry a
// password or a token in its user part or its query. Redacted keeps scheme, host, port and path
// and replaces the user part and the query with "xxxxx"; the fragment is dropped.
// Thread-safe: pure functions.

#include <string>
#include <string_view>

namespace vesk::device::rotator {

// ws:// or wss:// (any letter case) with a host.
bool IsWebsocketURL(std::string_view url);
std::string Redacted(std::string_view url);

}  // namespace vesk::device::rotator
