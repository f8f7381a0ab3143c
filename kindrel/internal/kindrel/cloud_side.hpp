#pragma once
// The cloud side's own parts as the service builds them from the credentials: the sharing
// checker over an HTTP client with a 3 s overall time-out, and the cloud link (the signed
// websocket with its 10 s beat and 5 s ping, and the client over it). The coordinator and its
// handlers are built over these; nothing is started here.
// Thread-safe: a plain function.

#include <memory>
#include <string>

#include "kindrel/internal/client/cloud/client.hpp"
#include "kindrel/internal/config/config.hpp"
#include "kindrel/internal/service/sharing/checker.hpp"

namespace kindrel::kindrel {

inline constexpr auto kSharingTimeout = std::chrono::seconds(3);
inline constexpr auto kReconnectEvery = std::chrono::seconds(10);
inline constexpr auto kPingEvery = std::chrono::seconds(5);

struct CloudSide {
  std::shared_ptr<service::sharing::Checker> checker;
  std::shared_ptr<client::cloud::Client> client;
};

// extraRoots: PEM trusted besides the system's store, by the cloud link and the sharing check.
CloudSide NewCloudSide(const config::Config& config, const std::string& version,
                       const std::string& build, const std::string& extraRoots = "");

}  // namespace kindrel::kindrel
