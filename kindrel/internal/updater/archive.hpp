#pragma once
// Unpacking a downloaded release archive (zip, or tar plain, gzip or xz) into the staging folder,
// keeping nothing but the two executables. The archive is streamed through libarchive and no
// entry is ever unpacked as written: only a regular file whose last path element ("\" counts as
// "/") is exactly one of managedFiles() is written, by that bare name, as a new file in the
// staging folder (exclusive create, no link followed). Links, devices and other types under
// those names fail; every other entry is read past without writing, and the bytes unpacked over
// the whole archive are capped, so an archive cannot fill the disk or reach outside the folder.
// On failure the files written so far are removed.
// Thread-safe: pure functions on the files they are given.

#include <cstdint>
#include <map>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/updater/release.hpp"

namespace kindrel::updater {

struct ExtractLimits {
  int64_t perFile = int64_t{512} << 20;  // bytes of one executable
  int64_t total = int64_t{2} << 30;      // bytes unpacked over the whole archive, kept or not
};

// Executable name -> path of its staged copy.
using Extracted = std::map<std::string, std::string>;

// Unpacks archive (of kind, from archiveKind) into staging, an existing folder. Fails with
// ErrNotArchive, "archive has no kindrel" (ErrArchiveHasNo), ErrNotRegularFile, ErrSeveralFiles,
// ErrEntryTooLarge, ErrUnpacksTooLarge, or the reader's or the file system's error. A missing
// vesk is no error.
common::Result<Extracted> extract(const common::Context& ctx, const std::string& archive,
                                  ArchiveKind kind, const std::string& staging,
                                  const ExtractLimits& limits = {});

// The two readers: zip only, or tar with or without gzip or xz compression.
common::Result<Extracted> extractZip(const common::Context& ctx, const std::string& archive,
                                     const std::string& staging, const ExtractLimits& limits = {});
common::Result<Extracted> extractTar(const common::Context& ctx, const std::string& archive,
                                     const std::string& staging, const ExtractLimits& limits = {});

}  // namespace kindrel::updater
