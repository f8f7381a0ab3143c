/*
 * Builds the sharing checker and the cloud link from one set of credentials, giving each its own
 * transport but the same extra roots.
 */
#include "kindrel/internal/kindrel/cloud_side.hpp"

namespace kindrel::kindrel {

CloudSide NewCloudSide(const config::Config& config, const std::string& version,
                       const std::string& build, const std::string& extraRoots) {
  httpclient::Options http;
  http.timeout = kSharingTimeout;
  http.extraRootCertificates = extraRoots;
  auto checker = std::make_shared<service::sharing::Checker>(
      std::make_shared<httpclient::Client>(std::move(http)));
  common::websocket::Options dial;
  dial.extraRootCertificates = extraRoots;
  auto websocket = std::make_unique<client::cloud::Websocket>(
      std::make_shared<client::cloud::WebsocketDialer>(std::move(dial)), config.CloudUrl,
      client::cloud::ClientInfo{version, build, config.KindrelId, config.ApiKey}, kReconnectEvery,
      kPingEvery);
  // The client takes sole ownership of the websocket, while the checker and the client are shared
  // with whoever holds the returned CloudSide.
  return {std::move(checker), std::make_shared<client::cloud::Client>(std::move(websocket))};
}

}  // namespace kindrel::kindrel
