#pragma once
// What every step of the self-update shares: the platform a build is made for, the release record
// the cloud's software service answers with (its own keys), the version and file-name rules, and
// the error values of checking, downloading, unpacking and verifying a release. Callers test the
// errors with common::Is; the texts are the ones users and log readers see.
// Thread-safe: pure functions and immutable values.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json/json.hpp"

namespace kindrel::updater {

// The operating system, processor and archive format the cloud builds for: "LINUX", "X64", no
// format.
struct Platform {
  std::string OS;
  std::string Arch;
  std::string Format;  // empty: the cloud's default archive for OS
};

// The reply of the release query, in the cloud's keys.
struct Release {
  bool hasUpdate = false;
  bool isMandatory = false;
  std::string version;
  std::string artifactId;
  std::string fileName;  // its ending decides the archive kind
  int64_t size = 0;      // bytes of the archive
  std::string sha256;    // of the archive, 64 hex digits of either case
  std::string notes;

  bool operator==(const Release&) const = default;
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(
        Field("hasUpdate", &Release::hasUpdate), Field("isMandatory", &Release::isMandatory),
        Field("version", &Release::version), Field("artifactId", &Release::artifactId),
        Field("fileName", &Release::fileName), Field("size", &Release::size),
        Field("sha256", &Release::sha256), Field("notes", &Release::notes));
  }
};

// The program this updater ships.
inline constexpr std::string_view kProgram = "kindrel";
// Executables carry no ending on this system.
inline constexpr std::string_view kExeSuffix = "";

// program + the executable ending.
std::string exeName(std::string_view program);
// The files an update replaces, in this order: kindrel (required in an archive), vesk (optional).
const std::vector<std::string>& managedFiles();

// os as the build system names it ("windows", "linux", "darwin"), arch likewise ("386", "amd64",
// "arm64"). Fails with "unsupported os %q" or "unsupported arch %q".
common::Result<Platform> platformFor(std::string_view os, std::string_view arch);
// platformFor of the system and processor this program was built for.
common::Result<Platform> currentPlatform();

// The leading run of digits and dots, dots trimmed at both ends: "2.0.0-1-gf10775f" gives
// "2.0.0", "v2.0.1" gives "".
std::string CleanVersion(std::string_view text);

enum class ArchiveKind { None, Zip, Tar };
// By the lower-cased file name: .zip; .tar.xz, .txz, .tar.gz, .tgz, .tar; anything else none.
ArchiveKind archiveKind(std::string_view fileName);

// The cloud URL and the platform.
inline const common::Error ErrParseCloudUrl{"parse cloud url"};
inline const common::Error ErrNoHost{"cloud url has no host"};
inline const common::Error ErrUnsupportedScheme{"cloud url has unsupported scheme"};
// A "ws" or "http" cloud URL: releases and archives would travel unauthenticated, so updates
// stay off.
inline const common::Error ErrInsecureCloudUrl{"updates need a wss or https cloud url"};
inline const common::Error ErrUnsupportedOs{"unsupported os"};
inline const common::Error ErrUnsupportedArch{"unsupported arch"};

// The release record and the download.
inline const common::Error ErrUnexpectedStatus{"unexpected status"};
inline const common::Error ErrNoVersionOrBuild{"release has no version or build"};
inline const common::Error ErrSizeOutOfRange{"release build size is out of range"};
inline const common::Error ErrNoValidSha256{"release build has no valid sha256"};
inline const common::Error ErrSizeMismatch{"build size mismatch"};
inline const common::Error ErrSha256Mismatch{"build sha256 mismatch"};

// The archive.
inline const common::Error ErrNotArchive{"build is not an archive"};
inline const common::Error ErrArchiveHasNo{"archive has no required file"};
inline const common::Error ErrNotRegularFile{"archive entry is not a regular file"};
inline const common::Error ErrSeveralFiles{"archive has several files of one name"};
inline const common::Error ErrEntryTooLarge{"archive entry is too large"};
// Ours: the bytes unpacked while walking the whole archive, wanted or not, are capped.
inline const common::Error ErrUnpacksTooLarge{"archive unpacks to too many bytes"};
inline const common::Error ErrReadArchive{"read archive"};

// The new binary.
inline const common::Error ErrRunNewVersion{"run new version"};
inline const common::Error ErrVersionMismatch{"new binary reports another version"};

}  // namespace kindrel::updater
