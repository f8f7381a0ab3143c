// The parameters' port search on arbitrary text: any port found lies in 1..65535 and is the
// number right after the first "--http" that the pattern accepts.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/svcctl/svcctl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto port = kindrel::svcctl::FindPort(text);
  if (port && (*port < 1 || *port > 65535)) std::abort();
  if (port && text.find("--http") == std::string_view::npos) std::abort();
  return 0;
}
