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

namespace vesk::fftplans {

inline constexpr std::string_view kWisdomDirEnv = "VESK_FFT_WISDOM_DIR";
inline constexpr std::string_view kWisdomDirName = "fftw";
inline constexpr std::string_view kDoubleWisdomFile = "wisdom";
inline constexpr std::string_view kFloatWisdomFile = "wisdomf";
inline constexpr std::string_view kPlannerLockFile = "planner.lock";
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
// The machine's planning lock, held until the descriptor closes: an empty Fd when another
// process holds it. Makes the folder when it is missing.
common::Result<common::Fd> TryLockPlanning(const std::string& dir);

}  // namespace vesk::fftplans
