// Whole requests as bytes (method, target, headers and body) through the parser and the route
// table of the local web server, over in-memory doubles: every answer has a status of the
// table and none crashes, whatever the bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/service/testing.hpp"
#include "kindrel/internal/service/web.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ::kindrel;
  static service::testing::Doubles d;
  static const bool seeded = [] {
    d.registry.Set({{"QZR05-1", "10.0.0.5", "50001", false, false, false},
                    {"QZR06-2", "", "", true, false, true}});
    return true;
  }();
  (void)seeded;
  static service::Web web(5531, d.Deps(), std::chrono::system_clock::now());
  auto r = web.Answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r && (r->status < 200 || r->status > 599)) std::abort();
  return 0;
}
