// The four providers' answers on arbitrary bytes: each gives a location with finite coordinates
// or an error.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/service/location/location.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace loc = kindrel::service::location;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (auto parse : {loc::ParseIpwhoIs, loc::ParseIpapiCo, loc::ParseFreeIpApi, loc::ParseGeoJs}) {
    auto l = parse(body);
    if (l && (!std::isfinite(l->Latitude) || !std::isfinite(l->Longitude))) std::abort();
  }
  return 0;
}
