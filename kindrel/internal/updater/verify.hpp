#pragma once
// Proving that a staged kindrel starts and is the release it claims to be: it is run with the
// single argument "version" under a time limit, and the version it prints must clean to the
// release's. The program runs in a process group of its own, killed whole at the limit, when the
// context ends, or once the program itself has exited, so nothing it starts outlives the check.
// Thread-safe: pure functions.

#include <chrono>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/updater/release.hpp"

namespace kindrel::updater {

inline constexpr std::chrono::seconds kVerifyTimeout{15};
inline constexpr size_t kVersionOutputLimit = 64 << 10;  // bytes of output kept

// Runs exe "version" and compares. Fails with "run new version: %w: %s" (ErrRunNewVersion; the
// cause and the trimmed output) when it cannot start, exits non-zero or runs out of time, or
// with "new binary reports version %q, want %q" (ErrVersionMismatch). A release version that
// cleans to nothing ("v2.0.1") never matches.
common::Status verifyBinary(const common::Context& ctx, const std::string& exe,
                            std::string_view version, common::Duration limit = kVerifyTimeout);

// The first whitespace-separated word after "Current version:"; empty without that text.
std::string parseVersionOutput(std::string_view output);

}  // namespace kindrel::updater
