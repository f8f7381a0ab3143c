#pragma once
// The machine's FFT planning lock as the programs share it: a file that one planning process
// holds locked (flock) at a time, vesk's background planner or the install's wisdom job. A
// planner child that vesk starts inherits the lock and holds it until it ends, so its work
// goes on, and stays the machine's only planning, after the session that started it; the file
// then names the child's process id, so that the service can end it when it stops and before an
// update swaps the programs. The wisdom job's own children are not named and never ended here.
// Thread-safety: pure functions on the descriptors and paths they are given.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace common {

// The machine's wisdom cache folder: $VESK_FFT_WISDOM_DIR when set and not empty, else fftw in
// the install folder; the lock file in it.
inline constexpr std::string_view kWisdomDirEnv = "VESK_FFT_WISDOM_DIR";
inline constexpr std::string_view kWisdomDirName = "fftw";
inline constexpr std::string_view kPlannerLockFile = "planner.lock";
// The lock file of the cache of the programs installed in installDir.
std::string PlannerLockIn(const std::string& installDir);

// The FFTW tools a planner child runs, by their process names.
inline constexpr const char* kPlannerTools[] = {"fftw-wisdom", "fftwf-wisdom"};

// How long the service waits for an ended planner to let the lock go.
inline constexpr auto kPlannerEndWait = std::chrono::seconds(5);

// Names pid as the planner that holds the lock open at lockFd (or none, for pid 0).
Status NamePlanner(int lockFd, pid_t pid);
// Ends the planner child that holds the lock file at path, if any, and waits at most wait for
// the lock to be free; nothing when the file is missing, free, or held by a process that is not
// a named planner child. Fails when the planner outlives the wait.
Status EndPlanner(const std::string& path, Duration wait);

}  // namespace common
