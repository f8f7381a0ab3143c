#pragma once
// Reading the files that a command line or a setting names (start files, key files), where a
// wrong name must fail at once: anything but a regular file (a FIFO, a device, a directory) is
// refused before a read could block on it, and a file is read only up to a limit. Files that
// must never be seen half-written are replaced whole, and the program finds the files kept
// beside itself through its own folder.
// Thread-safe: pure functions on the file they are given.

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common {

inline const Error ErrNotRegularFile{"not a regular file"};

// Whether the last element of a path may be a symbolic link; with kNo a link is not a regular
// file. Files that a program keeps in its own folder are opened with kNo, so a link there
// cannot hand it a file of someone else's.
enum class FollowLinks : bool { kNo, kYes };

// Opens path for reading and fills info. Fails with the system's reason, or ErrNotRegularFile,
// alone: the caller names the file.
Result<Fd> OpenRegularFile(const std::string& path, struct stat& info,
                           FollowLinks follow = FollowLinks::kYes);

// Reads fd to its end, failing with "larger than <limit> bytes" when there is more, or with the
// system's reason.
Result<std::string> ReadAtMost(int fd, size_t limit);

// The whole of the regular file at path, at most limit bytes. Fails with "open <path>: <reason>"
// or "read <path>: <reason>", the reason reachable by Is and As: a read that fails part-way is a
// failure, never a shorter file.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit,
                                    FollowLinks follow = FollowLinks::kYes);

// Writes bytes to a new file beside target (target's name and random letters), syncs it, gives
// it mode and renames it over target: a reader sees the old content or the new, and a crash
// leaves at most the stray temporary file. Fails with "<step> <file>: <reason>".
Status ReplaceFile(const std::string& target, const std::string& bytes, mode_t mode);

// Whether name is one of the temporary files ReplaceFile makes beside a file named target (what
// a crash between its create and its rename leaves).
bool IsReplaceLeftover(std::string_view target, std::string_view name);

// The folder of the running executable.
Result<std::string> ExecutableDir();

}  // namespace common
