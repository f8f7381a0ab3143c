/*
 * Unpacks the managed files of a zip or tar archive into a staging directory and returns their
 * names with their staged paths. extract picks the format, whose function sets up a libarchive
 * reader, and a stager then walks the entries once, in archive order. Wanted entries are written
 * out, the rest are read and dropped, and both count towards one running total. A failed walk
 * removes what it had staged, and extract does the same when the first managed file is absent, so
 * a caller gets either a usable set or an error.
 */
#include "kindrel/internal/updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/format.hpp"

namespace kindrel::updater {
namespace {

constexpr size_t kBlock = 64 << 10;  // bytes read from the archive at a time
constexpr mode_t kStagedMode = 0755;

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// Walks one opened archive and stages the executables.
class stager {
 public:
  stager(const common::Context& ctx, struct archive* a, std::string_view prefix,
         std::string staging, const ExtractLimits& limits)
      : ctx_(ctx),
        a_(a),
        prefix_(prefix),
        staging_(std::move(staging)),
        limits_(limits),
        block_(kBlock) {}

  common::Result<Extracted> Run(const std::string& archive) {
    if (archive_read_open_filename(a_, archive.c_str(), kBlock) != ARCHIVE_OK) {
      return common::Fail(readerError());
    }
    // Files are created and removed relative to this descriptor, so both act on the same directory
    // even if the path is renamed meanwhile. O_NOFOLLOW refuses a symlink as the last path
    // component.
    dir_.Reset(::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_.Valid()) {
      return common::Fail(common::Errorf("open %s: %w", staging_, common::SystemError(errno)));
    }
    if (auto st = walk(); !st) {
      for (const auto& [name, path] : staged_) ::unlinkat(dir_.Get(), name.c_str(), 0);
      return common::Fail(st.error());
    }
    return staged_;
  }

 private:
  common::Error readerError() const {
    const char* text = archive_error_string(a_);
    common::Error cause(text != nullptr ? text : "unreadable archive");
    return common::WrapWith(common::Sprintf("%s: %v", prefix_, cause), ErrReadArchive);
  }

  common::Status walk() {
    for (;;) {
      if (auto st = ctx_.Err(); !st) return common::Fail(common::Wrap(prefix_, st.error()));
      struct archive_entry* entry = nullptr;
      int r = archive_read_next_header(a_, &entry);
      if (r == ARCHIVE_EOF) return common::Ok();
      // libarchive's codes fall with severity: ARCHIVE_WARN and milder ones still deliver an entry
      // to go on with, ARCHIVE_FAILED and ARCHIVE_FATAL lie below and end the walk.
      if (r < ARCHIVE_WARN) return common::Fail(readerError());
      const char* raw = archive_entry_pathname(entry);
      std::string fullName = raw != nullptr ? raw : "";
      std::string name = fullName;
      std::replace(name.begin(), name.end(), '\\', '/');
      // Only the last component counts, so no directory from the archive reaches the staging path.
      // In "pkg/bin/kindrel" the last slash is at 7 and substr(8) gives "kindrel"; without a
      // slash, npos + 1 wraps to 0 and the whole name stays.
      name = name.substr(name.rfind('/') + 1);
      const auto& managed = managedFiles();
      bool wanted = std::find(managed.begin(), managed.end(), name) != managed.end();
      if (!wanted || archive_entry_filetype(entry) == AE_IFDIR) {
        if (auto st = pass(); !st) return st;
        continue;
      }
      // A hard link may carry the regular file type, so it is looked for separately; symlinks and
      // devices fail the type check.
      if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
        return common::Fail(
            common::WrapWith(common::Sprintf("archive entry %q is not a regular file", fullName),
                             ErrNotRegularFile));
      }
      // Directories are dropped from names, so "a/x" and "b/x" collide; the second is refused
      // rather than replacing the first.
      if (staged_.contains(name)) {
        return common::Fail(common::WrapWith(common::Sprintf("archive has several %s files", name),
                                             ErrSeveralFiles));
      }
      // An early refusal when the header gives a size; copy counts the real bytes in any case. A
      // size equal to the limit passes.
      if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > limits_.perFile) {
        return common::Fail(tooLarge(fullName));
      }
      if (auto st = stage(name, fullName); !st) return st;
    }
  }

  common::Error tooLarge(const std::string& fullName) const {
    return common::WrapWith(
        common::Sprintf("archive entry %q is larger than %d bytes", fullName, limits_.perFile),
        ErrEntryTooLarge);
  }

  // The next block of the current entry's data; 0 at its end.
  common::Result<size_t> read(const std::string* fullName) {
    if (auto st = ctx_.Err(); !st) return common::Fail(common::Wrap(prefix_, st.error()));
    la_ssize_t n = archive_read_data(a_, block_.data(), block_.size());
    if (n < 0) {
      if (fullName == nullptr) return common::Fail(readerError());
      const char* text = archive_error_string(a_);
      return common::Fail(common::WrapWith(
          common::Sprintf("unpack %q: %s", *fullName, text != nullptr ? text : "read failed"),
          ErrReadArchive));
    }
    total_ += n;
    // Checked before the caller writes the block. With a total of 100000, a first block of 65536
    // passes and a second full one makes 131072 and fails.
    if (total_ > limits_.total) {
      return common::Fail(
          common::WrapWith(common::Sprintf("archive unpacks to more than %d bytes", limits_.total),
                           ErrUnpacksTooLarge));
    }
    return static_cast<size_t>(n);
  }

  // Reads past an entry that is not kept: its bytes count towards the total all the same.
  common::Status pass() {
    // archive_read_next_header would skip the data by itself, but uncounted and without a look at
    // the context between blocks.
    for (;;) {
      auto n = read(nullptr);
      if (!n) return common::Fail(n.error());
      if (*n == 0) return common::Ok();
    }
  }

  common::Status stage(const std::string& name, const std::string& fullName) {
    std::string path = staging_ + "/" + name;
    common::Fd fd(::openat(dir_.Get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStagedMode));
    if (!fd.Valid())
      return common::Fail(common::Errorf("create %s: %w", path, common::SystemError(errno)));
    // Recorded as soon as the file exists, so that a failure from here on lets Run remove it. If
    // O_EXCL finds an existing file, the name is not recorded and that file stays.
    staged_[name] = path;
    // The umask may have taken bits away.
    if (::fchmod(fd.Get(), kStagedMode) != 0) {
      return common::Fail(common::Errorf("create %s: %w", path, common::SystemError(errno)));
    }
    auto st = copy(fd.Get(), fullName);
    // The close error counts only when the copy succeeded; otherwise the copy's own error is the
    // one returned.
    if (auto closed = fd.Close(); !closed && st) {
      return common::Fail(common::Errorf("close %s: %w", path, closed.error()));
    }
    return st;
  }

  common::Status copy(int fd, const std::string& fullName) {
    int64_t written = 0;
    for (;;) {
      auto n = read(&fullName);
      if (!n) return common::Fail(n.error());
      if (*n == 0) return common::Ok();
      // The header may have understated the size: the data itself is held to the limit.
      written += static_cast<int64_t>(*n);
      // Tested before the write, so the staged file does not grow past the limit.
      if (written > limits_.perFile) return common::Fail(tooLarge(fullName));
      if (auto st = common::WriteAll(fd, std::string_view(block_.data(), *n)); !st) {
        return common::Fail(common::Errorf("unpack %q: %w", fullName, st.error()));
      }
    }
  }

  const common::Context& ctx_;
  struct archive* a_;
  std::string prefix_;
  std::string staging_;
  ExtractLimits limits_;
  std::vector<char> block_;
  common::Fd dir_;
  int64_t total_ = 0;
  Extracted staged_;
};

common::Result<Extracted> run(const common::Context& ctx, Reader reader, std::string_view prefix,
                              const std::string& archive, const std::string& staging,
                              const ExtractLimits& limits) {
  if (!reader) return common::Fail(common::Sprintf("%s: cannot set up the reader", prefix));
  // The stager borrows the raw pointer; reader owns it and outlives s.
  stager s(ctx, reader.get(), prefix, staging, limits);
  return s.Run(archive);
}

}  // namespace

common::Result<Extracted> extractZip(const common::Context& ctx, const std::string& archive,
                                     const std::string& staging, const ExtractLimits& limits) {
  Reader reader(archive_read_new(), archive_read_free);
  // The seekable reader: the central directory holds each entry's type.
  if (reader) archive_read_support_format_zip_seekable(reader.get());
  return run(ctx, std::move(reader), "open zip", archive, staging, limits);
}

common::Result<Extracted> extractTar(const common::Context& ctx, const std::string& archive,
                                     const std::string& staging, const ExtractLimits& limits) {
  Reader reader(archive_read_new(), archive_read_free);
  if (reader) {
    archive_read_support_format_tar(reader.get());
    // Only the built-in decoders: no filter that runs an outside program.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
  }
  return run(ctx, std::move(reader), "unpack tar", archive, staging, limits);
}

common::Result<Extracted> extract(const common::Context& ctx, const std::string& archive,
                                  ArchiveKind kind, const std::string& staging,
                                  const ExtractLimits& limits) {
  // Stays the result for a kind that is neither Zip nor Tar.
  common::Result<Extracted> staged = common::Fail(ErrNotArchive);
  if (kind == ArchiveKind::Zip) staged = extractZip(ctx, archive, staging, limits);
  if (kind == ArchiveKind::Tar) staged = extractTar(ctx, archive, staging, limits);
  if (!staged) return staged;
  const std::string& required = managedFiles().front();
  // Only the first managed name is required; the others may be absent. The walk has succeeded by
  // now, so Run kept its files and they are removed here.
  if (!staged->contains(required)) {
    for (const auto& [name, path] : *staged) ::unlink(path.c_str());
    return common::Fail(
        common::WrapWith(common::Sprintf("archive has no %s", required), ErrArchiveHasNo));
  }
  return staged;
}

}  // namespace kindrel::updater
