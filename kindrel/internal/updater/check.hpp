#pragma once
// The updater's conversation with the cloud's software service: the HTTPS base derived from the
// cloud URL, the release query for this platform, the plausibility test of a release, and the
// download of its archive with the size and SHA-256 checks. Only HTTPS with a verified
// certificate is spoken: a "ws" or "http" cloud URL gives ErrInsecureCloudUrl, so the release
// record and the archive never travel unauthenticated. Nothing here keeps state between calls
// but the byte count in a Progress, which the updater owns.
// Thread-safe: an api is immutable; calls may run in parallel. A Progress is read from any task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/updater/release.hpp"

namespace kindrel::updater {

inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr std::chrono::minutes kDownloadTimeout{30};
inline constexpr size_t kReleaseBodyLimit = 1 << 20;        // bytes read of a check's answer
inline constexpr int64_t kMaxBuildSize = int64_t{1} << 30;  // bytes of an archive
inline constexpr std::string_view kChannel = "STABLE";

// The bytes of an archive written so far: the download adds each block, the updater's status
// reads the share while the download runs.
class Progress {
 public:
  void Add(int64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  void Reset() { bytes_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> bytes_{0};  // guards: the count; the download and the status meet there
};

// "https://host:port" of a cloud URL ("wss" or "https"), without path, query or user part.
// Fails with "parse cloud url: %w", "cloud url %q has no host" (ErrNoHost), "cloud url %q has
// unsupported scheme %q" (ErrUnsupportedScheme), or ErrInsecureCloudUrl for "ws" and "http".
common::Result<std::string> APIBase(std::string_view cloudUrl);

// A release that fails this is not installable: ErrNoVersionOrBuild, ErrSizeOutOfRange (size
// outside 1 byte to 1 GiB), ErrNoValidSha256 (not 32 bytes of hex of either case).
common::Status verifiable(const Release& release);

struct api {
  std::string base;  // scheme://host:port, no trailing "/"
  // No overall time-out: each request carries its own limit through its context.
  std::shared_ptr<httpclient::Client> http;

  // base + "/software/artifacts/" + the path-escaped id + "/download".
  std::string downloadURL(std::string_view artifactId) const;

  // The release query (at most 30 s) for platform and the cleaned current version.
  common::Result<Release> checkUpdate(const common::Context& ctx, const Platform& platform,
                                      std::string_view version) const;

  // Downloads the release's archive (at most 30 min) to target, created for the owner only,
  // adding every byte to bytes. At most size + 1 bytes are read; a different count gives
  // ErrSizeMismatch, another digest ErrSha256Mismatch. After any failure target is gone.
  common::Status download(const common::Context& ctx, const std::string& target, Progress& bytes,
                          const Release& release) const;
};

// An api on base with a new client; extraRoots (PEM) are trusted besides the system's store.
api newAPI(std::string base, std::string extraRoots = "");

}  // namespace kindrel::updater
