#pragma once
// The update boot check, run first thing at every start of the service: a pending update counts
// one more start of its version, and the start after the last allowed one rolls it back before
// the service comes up; a start of another version means the update never took effect and ends
// its pending state.
// Threads: runs before any task of the service starts.

#include <string>

#include "common/error.hpp"

namespace kindrel::updater {

// Boot's answer after a rollback: the caller exits for a restart on the restored version.
inline const common::Error ErrRolledBack{"update rolled back"};

// No record, or one not pending: nothing. A read or decode failure is returned (the service
// starts anyway), as is a failed rollback.
[[nodiscard]] common::Status Boot(const std::string& installDir, const std::string& version);

}  // namespace kindrel::updater
