// Parses arbitrary bytes as a URL (the relay URL of the start file, a proxy setting). Beyond not
// crashing: a parsed URL prints back to a text that parses to an equal URL, and its redacted
// form keeps neither the user information nor the query or fragment.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "common/websocket/proxy.hpp"
#include "common/websocket/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace common::websocket;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = ParseUrl(text);
  std::string redacted = RedactUrl(text);
  if (!url) {
    if (redacted != "<invalid url>") std::abort();
    return 0;
  }
  auto again = ParseUrl(url->String());
  if (!again || *again != *url) std::abort();
  auto red = ParseUrl(redacted);
  if (!red || red->userInfo || red->query || red->fragment) std::abort();
  Environment env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY" || name == "HTTP_PROXY") return std::string(text);
    if (name == "NO_PROXY") return std::string(text);
    return std::nullopt;
  };
  (void)ProxyFor(*url, env);
  return 0;
}
