/*
 * Finds the installation's location by asking several geolocation providers in parallel, and keeps
 * the result. fetch makes one request and passes the body to that provider's parser, which maps
 * its own answer form to models::Location. GetLocation runs a fetch per provider and takes the
 * first success. Service puts a minimum spacing in front of that lookup and saves locations to the
 * store, queueing each changed one for a reader. Its mutex covers the spacing check and the save
 * but is not held during the lookup.
 */
#include "kindrel/internal/service/location/location.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include "common/format.hpp"
#include "common/join.hpp"
#include "common/json/json.hpp"
#include "common/websocket/url.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::service::location {
namespace {

using common::json::Field;

// Failure is told in the body: unless success is true, ParseIpwhoIs drops the location and reports
// message.
struct ipwhoAnswer {
  std::string ip;
  bool success = false;
  std::string message, country, country_code, city;
  double latitude = 0, longitude = 0;
  static constexpr auto JsonFields() {
    return std::tuple(
        Field("ip", &ipwhoAnswer::ip), Field("success", &ipwhoAnswer::success),
        Field("message", &ipwhoAnswer::message), Field("country", &ipwhoAnswer::country),
        Field("country_code", &ipwhoAnswer::country_code), Field("city", &ipwhoAnswer::city),
        Field("latitude", &ipwhoAnswer::latitude), Field("longitude", &ipwhoAnswer::longitude));
  }
};

// The flag has the opposite sense to ipwhoAnswer's: error set to true means failure, with reason
// as its text.
struct ipapiAnswer {
  std::string ip, city, country_name, country_code;
  double latitude = 0, longitude = 0;
  bool error = false;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple(Field("ip", &ipapiAnswer::ip), Field("city", &ipapiAnswer::city),
                      Field("country_name", &ipapiAnswer::country_name),
                      Field("country_code", &ipapiAnswer::country_code),
                      Field("latitude", &ipapiAnswer::latitude),
                      Field("longitude", &ipapiAnswer::longitude),
                      Field("error", &ipapiAnswer::error), Field("reason", &ipapiAnswer::reason));
  }
};

// Has no failure flag, so an answer without usable data is caught only by the Valid() check in
// fetch.
struct freeIpApiAnswer {
  std::string ipAddress, countryName, countryCode, cityName;
  double latitude = 0, longitude = 0;
  static constexpr auto JsonFields() {
    return std::tuple(Field("ipAddress", &freeIpApiAnswer::ipAddress),
                      Field("countryName", &freeIpApiAnswer::countryName),
                      Field("countryCode", &freeIpApiAnswer::countryCode),
                      Field("cityName", &freeIpApiAnswer::cityName),
                      Field("latitude", &freeIpApiAnswer::latitude),
                      Field("longitude", &freeIpApiAnswer::longitude));
  }
};

// The coordinates are strings in this form, so ParseGeoJs passes them through number.
struct geoJsAnswer {
  std::string ip, country, country_code, city, latitude, longitude;
  static constexpr auto JsonFields() {
    return std::tuple(Field("ip", &geoJsAnswer::ip), Field("country", &geoJsAnswer::country),
                      Field("country_code", &geoJsAnswer::country_code),
                      Field("city", &geoJsAnswer::city), Field("latitude", &geoJsAnswer::latitude),
                      Field("longitude", &geoJsAnswer::longitude));
  }
};

// A decimal text as a number; 0 for anything else, a number that is not finite included: such
// a location could not be stored and would void every device report's data.
double number(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "12.5" gives 12.5, but "12.5x" and " 12.5" give 0. "1e999"
  // fails as out of range, while "inf" does parse and is stopped by isfinite.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

common::Result<models::Location> fetch(const common::Context& parent, const Provider& p,
                                       httpclient::Client& client) {
  auto [ctx, cancel] = common::WithTimeout(parent, kProviderTimeout);
  httpclient::Request request;
  request.url = p.url;
  request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", "application/json"}};
  auto response = client.Do(ctx, request);
  cancel();
  if (!response) {
    if (common::Is(response.error(), httpclient::ErrBodyTooLarge)) {
      return common::Fail(common::Errorf("%s: read body: %w", p.name, response.error()));
    }
    return common::Fail(common::Errorf("%s: %w", p.name, response.error()));
  }
  if (response->status != 200) {
    return common::Fail(common::Errorf("%s: http status %d", p.name, response->status));
  }
  auto location = p.parse(response->body);
  if (!location) return common::Fail(common::Errorf("%s: %w", p.name, location.error()));
  // Makes a complete location the only kind of success, so GetLocation can take the first one
  // without checking it again.
  if (!location->Valid()) return common::Fail(common::Errorf("%s: incomplete data", p.name));
  return location;
}

}  // namespace

common::Result<models::Location> ParseIpwhoIs(std::string_view body) {
  auto a = common::json::Decode<ipwhoAnswer>(body);
  if (!a) return common::Fail(a.error());
  if (!a->success) return common::Fail(common::Errorf("api error: %s", a->message));
  return models::Location{a->country_code, a->city, a->latitude, a->longitude};
}

common::Result<models::Location> ParseIpapiCo(std::string_view body) {
  auto a = common::json::Decode<ipapiAnswer>(body);
  if (!a) return common::Fail(a.error());
  if (a->error) return common::Fail(common::Errorf("api error: %s", a->reason));
  return models::Location{a->country_code, a->city, a->latitude, a->longitude};
}

common::Result<models::Location> ParseFreeIpApi(std::string_view body) {
  auto a = common::json::Decode<freeIpApiAnswer>(body);
  if (!a) return common::Fail(a.error());
  return models::Location{a->countryCode, a->cityName, a->latitude, a->longitude};
}

common::Result<models::Location> ParseGeoJs(std::string_view body) {
  auto a = common::json::Decode<geoJsAnswer>(body);
  if (!a) return common::Fail(a.error());
  return models::Location{a->country_code, a->city, number(a->latitude), number(a->longitude)};
}

// Address and parser are paired by position, so a replacement address must answer in the form of
// the one it replaces. An address that cannot be parsed serves as its own name in error texts.
std::vector<Provider> Providers(const ProviderUrls& urls) {
  auto host = [](const std::string& url) {
    auto parsed = common::websocket::ParseUrl(url);
    return parsed ? parsed->host : url;
  };
  return {{host(urls.first), urls.first, ParseIpwhoIs},
          {host(urls.second), urls.second, ParseIpapiCo},
          {host(urls.third), urls.third, ParseFreeIpApi},
          {host(urls.fourth), urls.fourth, ParseGeoJs}};
}

httpclient::Options LookupOptions(std::string extraRoots) {
  // The time limit is not among these options; fetch sets it around each request.
  httpclient::Options o;
  o.proxyFromEnvironment = false;
  o.bodyLimit = kBodyLimit;
  o.extraRootCertificates = std::move(extraRoots);
  return o;
}

common::Result<models::Location> GetLocation(const common::Context& parent,
                                             const std::vector<Provider>& providers,
                                             const httpclient::Options& options) {
  httpclient::Client client(options);
  auto [ctx, cancel] = common::WithCancel(parent);
  // Room for every answer: no provider task ever waits to deliver.
  common::Chan<common::Result<models::Location>> results(providers.size());
  std::vector<common::Error> errors;
  std::optional<models::Location> found;
  {
    // Declared inside the block so that the threads are joined at its end, after cancel() and
    // before the client and results they use by reference are destroyed.
    std::vector<std::jthread> tasks;
    for (const Provider& p : providers) {
      auto ask = [&, ctx = ctx] { results.TrySend(fetch(ctx, p, client)); };
      try {
        tasks.emplace_back(ask);
      } catch (const std::system_error&) {
        // Out of tasks: this provider is asked here, after the others have been started.
        ask();
      }
    }
    // Each fetch sends one result, an error if it was cancelled or timed out, so waiting on the
    // background context still ends. If two providers fail and the third succeeds, the loop stops
    // there and the two errors are dropped. With no providers it does not run, and the lookup
    // fails.
    for (size_t i = 0; i < providers.size() && !found; ++i) {
      auto r = results.Recv(common::Context::Background());
      if (!r) break;
      if (*r) {
        found = **r;
      } else {
        errors.push_back(r->error());
      }
    }
    // The other requests end as soon as their context does; the tasks are joined here.
    cancel();
  }
  if (found) return *found;
  return common::Fail(
      common::Errorf("all geolocation providers failed: %w", common::Join(std::move(errors))));
}

Service::Service(std::shared_ptr<models::LocationStore> store, Fetch fetch, common::Clock& clock)
    : store_(std::move(store)), fetch_(std::move(fetch)), clock_(clock) {}

// A valid stored location costs no lookup and does not count as a refresh. Otherwise the spacing
// in UpdateLocation applies here too, so a call made too soon gets an empty location without
// asking the providers.
models::Location Service::GetLocation(const common::Context& ctx) {
  if (auto stored = store_->GetLocation(); stored.Valid()) return stored;
  auto fresh = UpdateLocation(ctx);
  models::Location location = fresh ? *fresh : models::Location{};
  SaveLocation(location);
  return location;
}

common::Result<models::Location> Service::UpdateLocation(const common::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    auto now = clock_.Now();
    if (lastUpdate_ && now - *lastUpdate_ < kRefreshEvery) {
      auto left = kRefreshEvery - (now - *lastUpdate_);
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(left).count();
      // The seconds are cut to whole ones, so one is added to keep the caller from returning
      // early: 12.4 s after the last attempt 17.6 s are left, and the text says 18.
      return common::Fail(common::WrapWith(
          common::Sprintf("wait %d seconds to try again", whole + 1), models::ErrRefreshTooSoon));
    }
    // Noted before the lookup and under the same lock as the check, so of two calls at once only
    // one goes out. The lock is then released, and a slow lookup does not hold up SaveLocation.
    lastUpdate_ = now;
  }
  auto location = fetch_(ctx);
  if (!location) logs::Errorf("update location failed %v", location.error());
  return location;
}

void Service::SaveLocation(const models::Location& location) {
  std::lock_guard lock(mu_);
  // An unchanged location is neither stored nor queued again, so the reader of Locations() is
  // woken only by a change.
  if (store_->GetLocation() == location) return;
  store_->SetNewLocation(location);
  (void)updates_.TryRecv();
  // The unread location was just taken out, and saves run one at a time under mu_, so there is
  // room: with A still unread, saving B leaves only B.
  updates_.TrySend(location);
}

std::shared_ptr<Service> NewService(std::shared_ptr<models::LocationStore> store,
                                    const ProviderUrls& urls, std::string extraRoots) {
  auto providers = Providers(urls);
  auto options = LookupOptions(std::move(extraRoots));
  // The lookup keeps its own copies of the providers and options, since it runs long after this
  // call's locals are gone.
  return std::make_shared<Service>(std::move(store), [providers, options](const auto& ctx) {
    return GetLocation(ctx, providers, options);
  });
}

}  // namespace kindrel::service::location
