/*
 * Translates system, processor, version and file names into the forms the updater works with.
 * currentPlatform picks the processor at compile time and goes through platformFor, so the running
 * program and a platform given by name follow the same table. Unknown systems and processors are
 * errors, while an unknown file ending or a text without a leading version gives None or an empty
 * string.
 */
#include "kindrel/internal/updater/release.hpp"

#include <algorithm>
#include <cctype>

#include "common/format.hpp"
#include "common/text.hpp"

namespace kindrel::updater {

std::string exeName(std::string_view program) {
  return std::string(program) + std::string(kExeSuffix);
}

const std::vector<std::string>& managedFiles() {
  // Built at the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<std::string> files{exeName(kProgram), exeName("vesk")};
  return files;
}

// The system is tested first, so when both names are unknown the error names the system.
common::Result<Platform> platformFor(std::string_view os, std::string_view arch) {
  Platform p;
  if (os == "windows") {
    p.OS = "WINDOWS";
    p.Format = "ZIP";
  } else if (os == "linux") {
    p.OS = "LINUX";
  } else if (os == "darwin") {
    p.OS = "MACOS";
  } else {
    return common::Fail(
        common::WrapWith(common::Sprintf("unsupported os %q", os), ErrUnsupportedOs));
  }
  if (arch == "386") {
    p.Arch = "X86";
  } else if (arch == "amd64") {
    p.Arch = "X64";
  } else if (arch == "arm64") {
    p.Arch = "ARM64";
  } else {
    return common::Fail(
        common::WrapWith(common::Sprintf("unsupported arch %q", arch), ErrUnsupportedArch));
  }
  return p;
}

common::Result<Platform> currentPlatform() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#elif defined(__i386__)
  constexpr std::string_view arch = "386";
#else
  // platformFor has no such name, so on another processor the program still builds and the call
  // fails with ErrUnsupportedArch.
  constexpr std::string_view arch = "unknown";
#endif
  return platformFor("linux", arch);
}

std::string CleanVersion(std::string_view text) {
  size_t end = 0;
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.')) {
    ++end;
  }
  // Only the outer dots go: ".2.0." gives "2.0", "2..0" stays as it is, and "..." ends up empty.
  std::string_view v = text.substr(0, end);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return std::string(v);
}

ArchiveKind archiveKind(std::string_view fileName) {
  const std::string name = common::AsciiLower(fileName);
  if (name.ends_with(".zip")) return ArchiveKind::Zip;
  // A bare ".gz" or ".xz" is not listed, so "kindrel.gz" gives None.
  for (std::string_view ending : {".tar.xz", ".txz", ".tar.gz", ".tgz", ".tar"}) {
    if (name.ends_with(ending)) return ArchiveKind::Tar;
  }
  return ArchiveKind::None;
}

}  // namespace kindrel::updater
