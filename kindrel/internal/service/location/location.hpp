#pragma once
// Where the installation is: the four IP-geolocation providers are asked at once over a direct
// HTTPS client (5 s each, bodies of at most 1 MiB) and the first complete answer wins, cancelling
// the others; when all fail, their errors are joined in arrival order. A refresh runs at most
// once per 30 s (a failed one counts too); a changed location is stored and queued for the
// device report in a one-place queue that holds only the newest unread location.
// Thread-safe: all public methods; the package lookup runs one task per provider.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/models/location.hpp"
#include "kindrel/internal/models/settings_file.hpp"

namespace kindrel::service::location {

inline constexpr auto kProviderTimeout = std::chrono::seconds(5);
inline constexpr auto kRefreshEvery = std::chrono::seconds(30);
inline constexpr size_t kBodyLimit = 1 << 20;  // bytes
inline constexpr std::string_view kUserAgent = "geoip-locator/1.0";

using Parse = std::function<common::Result<models::Location>(std::string_view body)>;

struct Provider {
  std::string name;  // its host, in error texts
  std::string url;
  Parse parse;
};

// The full addresses of the four providers, one per answer form.
struct ProviderUrls {
  std::string first = "https://ipwho.is/";
  std::string second = "https://ipapi.co/json/";
  std::string third = "https://freeipapi.com/api/json";
  std::string fourth = "https://get.geojs.io/v1/ip/geo.json";
};

// The answers of the four forms.
common::Result<models::Location> ParseIpwhoIs(std::string_view body);
common::Result<models::Location> ParseIpapiCo(std::string_view body);
common::Result<models::Location> ParseFreeIpApi(std::string_view body);
common::Result<models::Location> ParseGeoJs(std::string_view body);

std::vector<Provider> Providers(const ProviderUrls& urls = {});
// The client of a lookup: direct, no overall time-out, 1 MiB bodies; extraRoots are trusted
// besides the system's store.
httpclient::Options LookupOptions(std::string extraRoots = "");

// One parallel lookup.
common::Result<models::Location> GetLocation(const common::Context& ctx,
                                             const std::vector<Provider>& providers,
                                             const httpclient::Options& options);

using Fetch = std::function<common::Result<models::Location>(const common::Context& ctx)>;

class Service final : public models::LocationFinder, public models::LocationService {
 public:
  Service(std::shared_ptr<models::LocationStore> store, Fetch fetch,
          common::Clock& clock = common::SystemClock());

  // The stored location when valid, else a refresh's result saved (empty when it failed).
  models::Location GetLocation(const common::Context& ctx) override;
  common::Chan<models::Location>& Locations() override { return updates_; }
  // "wait %d seconds to try again" (models::ErrRefreshTooSoon) within 30 s of the last attempt.
  common::Result<models::Location> UpdateLocation(const common::Context& ctx) override;
  void SaveLocation(const models::Location& location) override;

 private:
  std::shared_ptr<models::LocationStore> store_;
  Fetch fetch_;
  common::Clock& clock_;
  common::Chan<models::Location> updates_{1};
  std::mutex mu_;  // guards: lastUpdate_, and each save as one step
  std::optional<common::TimePoint> lastUpdate_;
};

// The service over the settings with the providers' lookup and the system clock.
std::shared_ptr<Service> NewService(std::shared_ptr<models::LocationStore> store,
                                    const ProviderUrls& urls = {}, std::string extraRoots = "");

}  // namespace kindrel::service::location
