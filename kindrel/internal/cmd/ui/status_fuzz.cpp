// The service's status document as the status command decodes and draws it, from arbitrary
// bytes: whatever decodes draws a screen whose only control character is the line break, so
// no text from the service or the cloud can steer the terminal.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/cmd/ui/screen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kindrel;
  auto status = common::json::Decode<service::handlers::StatusBody>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!status) return 0;
  cmd::ui::Report r;
  r.serviceName = "quelda-kindrel";
  r.state = cmd::ui::kRunning;
  r.status = std::move(*status);
  static const cmd::ui::Theme plain(cmd::ui::Profile::None, true);
  std::string screen = cmd::ui::Screen(plain).Status(r);
  for (char c : screen) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n') || u == 0x7f) std::abort();
  }
  return 0;
}
