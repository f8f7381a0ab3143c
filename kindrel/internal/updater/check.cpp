/*
 * Turns the cloud URL into an HTTPS base, asks the software service for a release and judges
 * whether a release record can be installed. APIBase's result is the base that newAPI puts into an
 * api, and the api appends its request paths to it. checkUpdate returns the decoded record without
 * passing it through verifiable, so a record with an empty version or digest can come out of a
 * successful check.
 */
#include "kindrel/internal/updater/check.hpp"

#include <algorithm>
#include <cctype>

#include "common/format.hpp"
#include "common/websocket/url.hpp"

namespace kindrel::updater {
namespace {

// True for an empty string, so verifiable needs its length test as well. The unsigned char
// matters: isxdigit is undefined for negative values.
bool isHex(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isxdigit(c) == 0) return false;
  }
  return true;
}

}  // namespace

common::Result<std::string> APIBase(std::string_view cloudUrl) {
  auto url = common::websocket::ParseUrl(cloudUrl);
  if (!url) return common::Fail(common::Errorf("parse cloud url: %w", url.error()));
  // Tested before the scheme, so an empty URL is reported as having no host, not as having an
  // unsupported scheme.
  if (url->host.empty()) {
    return common::Fail(
        common::WrapWith(common::Sprintf("cloud url %q has no host", cloudUrl), ErrNoHost));
  }
  if (url->scheme == "ws" || url->scheme == "http") {
    return common::Fail(common::WrapWith(common::Sprintf("cloud url %q has scheme %q: %v", cloudUrl,
                                                         url->scheme, ErrInsecureCloudUrl),
                                         ErrInsecureCloudUrl));
  }
  if (url->scheme != "wss" && url->scheme != "https") {
    return common::Fail(common::WrapWith(
        common::Sprintf("cloud url %q has unsupported scheme %q", cloudUrl, url->scheme),
        ErrUnsupportedScheme));
  }
  return "https://" + url->host;
}

common::Status verifiable(const Release& release) {
  if (release.version.empty() || release.artifactId.empty()) {
    return common::Fail(ErrNoVersionOrBuild);
  }
  // The size is signed, so zero and negative values fail here too. The upper bound also keeps the
  // size + 1 in download from overflowing.
  if (release.size <= 0 || release.size > kMaxBuildSize) {
    return common::Fail(common::WrapWith(
        common::Sprintf("release build size %d is out of range", release.size), ErrSizeOutOfRange));
  }
  if (release.sha256.size() != 64 || !isHex(release.sha256)) {
    return common::Fail(ErrNoValidSha256);
  }
  return common::Ok();
}

api newAPI(std::string base, std::string extraRoots) {
  httpclient::Options options;
  options.extraRootCertificates = std::move(extraRoots);
  options.httpsOnly = true;
  return api{std::move(base), std::make_shared<httpclient::Client>(std::move(options))};
}

// Escaping covers "/" too, so an id stays one path segment: "a b/c" becomes "a%20b%2Fc".
std::string api::downloadURL(std::string_view artifactId) const {
  return base + "/software/artifacts/" + httpclient::PathEscape(artifactId) + "/download";
}

common::Result<Release> api::checkUpdate(const common::Context& ctx, const Platform& platform,
                                         std::string_view version) const {
  auto [limited, cancel] = common::WithTimeout(ctx, kCheckTimeout);
  // In key order, as the cloud's URL encoder writes them.
  std::string query = "arch=" + httpclient::QueryEscape(platform.Arch) +
                      "&channel=" + httpclient::QueryEscape(kChannel);
  if (!platform.Format.empty()) query += "&format=" + httpclient::QueryEscape(platform.Format);
  query += "&os=" + httpclient::QueryEscape(platform.OS) +
           "&version=" + httpclient::QueryEscape(version);
  httpclient::Request request{
      "GET",
      base + "/software/" + std::string(kProgram) + "/check-update?" + query,
      {{"Accept", "application/json"}, {"Accept-Language", "en"}},
      ""};
  // Only the first MiB counts; the rest is never read.
  std::string body;
  auto response = http->Stream(limited, request, [&body](std::string_view block) -> common::Status {
    // body never grows past the limit, so the subtraction cannot wrap. ErrEndBody stops the
    // transfer without failing it: a 2 MiB answer reaches the decoder as its first MiB.
    size_t take = std::min(block.size(), kReleaseBodyLimit - body.size());
    body.append(block.substr(0, take));
    if (body.size() == kReleaseBodyLimit) return common::Fail(httpclient::ErrEndBody);
    return common::Ok();
  });
  cancel();
  if (!response) return common::Fail(common::Errorf("check update: %w", response.error()));
  // Comes before decoding, so a 503 with an empty body is reported by its status and not as bad
  // JSON.
  if (response->status != 200) {
    return common::Fail(
        common::WrapWith(common::Sprintf("check update: unexpected status %d", response->status),
                         ErrUnexpectedStatus));
  }
  auto release = common::json::Decode<Release>(body);
  if (!release) {
    return common::Fail(common::Errorf("decode check update response: %w", release.error()));
  }
  return release;
}

}  // namespace kindrel::updater
