#pragma once
// The machine's FFTW wisdom cache: one folder ("fftw" in the install folder) holding the plans
// found on this machine for good, "wisdom" for the double transforms and "wisdomf" for the float
// ones in FFTW's wisdom format, and "planner.lock", which one planning process of the machine
// holds at a time (a vesk's background planner or the install's wisdom job, scripts/fft-wisdom),
// so that planning never takes more than one core however many sessions run.
// FFTW's wisdom import parses the file, so a file is read only from a trusted place: the folder
// and the file owned by root or this process's user and writable by no one else, the file a
// regular one and neither reached through a symbolic link; anything else is refused. Files are
// replaced whole (written beside and renamed over), so a reader sees the old one or the new.
// Thread-safety: pure functions on the folder they are given.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/planner_lock.hpp"

namespace vesk::fftplans {

inline constexpr std::string_view kWisdomDirEnv = common::kWisdomDirEnv;
inline constexpr std::string_view kWisdomDirName = common::kWisdomDirName;
inline constexpr std::string_view kDoubleWisdomFile = "wisdom";
inline constexpr std::string_view kFloatWisdomFile = "wisdomf";
inline constexpr std::string_view kPlannerLockFile = common::kPlannerLockFile;
// What a planner child writes, whole once it ends: taken into the cache, then removed, by the
// next planner to hold the lock, this session's or a later one's.
inline constexpr std::string_view kDoublePlannedFile = "wisdom.planned";
inline constexpr std::string_view kFloatPlannedFile = "wisdomf.planned";
// Far above the wisdom of every size a receiver plans (tens of kilobytes).
inline constexpr size_t kMaxWisdomBytes = size_t{4} << 20;

// A folder or file that another user could have written.
inline const common::Error ErrUntrusted{"not trusted"};

// $VESK_FFT_WISDOM_DIR when set and not empty, else fftw beside the executable.
common::Result<std::string> WisdomDir();

// The wisdom in file name of the cache folder dir; empty when the folder or the file does not
// exist. Fails with "<file>: <reason>" (ErrUntrusted reachable for a place that is not
// trusted).
common::Result<std::string> ReadWisdom(const std::string& dir, std::string_view name);
// Replaces file name with wisdom (mode 0644), making the folder (0755) when it is missing.
common::Status WriteWisdom(const std::string& dir, std::string_view name,
                           const std::string& wisdom);
// File name of the folder made anew (0644) for a planner child to write, open for reading and
// writing.
common::Result<common::Fd> CreatePlanned(const std::string& dir, std::string_view name);
// Removes file name of the folder; a missing one is no failure.
common::Status RemovePlanned(const std::string& dir, std::string_view name);
// The machine's planning lock, held until the descriptor closes (and every descriptor a child
// inherited of it): an empty Fd when another process holds it. Makes the folder when it is
// missing.
common::Result<common::Fd> TryLockPlanning(const std::string& dir);

}  // namespace vesk::fftplans
