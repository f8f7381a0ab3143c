#include "vesk/internal/device/rotator/url.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace vesk::device::rotator {

bool IsWebsocketURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = common::AsciiLower(url.substr(0, sep));
  if (scheme != "ws" && scheme != "wss") return false;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host.front() != ':';
}

std::string Redacted(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    // Not a URL we can take apart: nothing of it is safe to show.
    return url.empty() ? std::string() : std::string("xxxxx");
  }
  std::string out(url.substr(0, sep + 3));
  std::string_view rest = url.substr(sep + 3);
  size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += "xxxxx@";
    authority = authority.substr(at + 1);
  }
  out += authority;
  std::string_view tail = rest.substr(authorityEnd);
  tail = tail.substr(0, std::min(tail.find('#'), tail.size()));
  auto q = tail.find('?');
  out += tail.substr(0, std::min(q, tail.size()));
  if (q != std::string_view::npos) out += "?xxxxx";
  return out;
}

}  // namespace vesk::device::rotator
