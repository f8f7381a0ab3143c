#pragma once
// The site's location as the IP-geolocation lookup finds it and the device list reports it.
// Thread-safe: Location is a plain value; a LocationFinder is called from several tasks.

#include <string>
#include <tuple>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json/json.hpp"

namespace kindrel::models {

struct Location {
  std::string CountryCode;
  std::string City;
  double Latitude = 0;
  double Longitude = 0;

  // Both the country code and the city are known.
  bool Valid() const { return !CountryCode.empty() && !City.empty(); }

  friend bool operator==(const Location&, const Location&) = default;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("country_code", &Location::CountryCode), Field("city", &Location::City),
                      Field("latitude", &Location::Latitude),
                      Field("longitude", &Location::Longitude));
  }
};

// The location service as the device report uses it.
class LocationFinder {
 public:
  virtual ~LocationFinder() = default;
  // The saved location, looked up when there is none.
  virtual Location GetLocation(const common::Context& ctx) = 0;
  // Locations saved from now on.
  virtual common::Chan<Location>& Locations() = 0;
};

// The location service as the local API reads, refreshes and sets it.
class LocationGetter {
 public:
  virtual ~LocationGetter() = default;
  // The stored location, looked up when none is stored; never fails.
  virtual models::Location GetLocation(const common::Context& ctx) = 0;
};

// The refusal of a refresh within 30 s of the last attempt, the one failure of a refresh that is
// a rate limit: its text says how long to wait.
inline const common::Error ErrRefreshTooSoon{"refresh too soon"};

class LocationUpdater {
 public:
  virtual ~LocationUpdater() = default;
  // A fresh lookup, refused with ErrRefreshTooSoon within 30 s of the last attempt.
  virtual common::Result<models::Location> UpdateLocation(const common::Context& ctx) = 0;
};

class LocationSaver {
 public:
  virtual ~LocationSaver() = default;
  virtual void SaveLocation(const models::Location& location) = 0;
};

class LocationService : public LocationGetter, public LocationUpdater, public LocationSaver {};

}  // namespace kindrel::models
