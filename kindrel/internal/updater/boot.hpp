#pragma once
// The update boot checks. Boot runs first thing at every start of the service: a pending update
// counts one more start of its version, and the start after the last allowed one rolls it back
// before the service comes up; a start of another version means the update never took effect
// and ends its pending state, unless the files show a rollback whose record a crash lost; a
// swap that a crash cut short is undone, a rollback finished.
// UnitStart is the service unit's step before each start (ExecStartPre), run from the kindrel in
// ".update/backup", that is the version that made the install. It counts the start of a pending
// version in the record's `starts` and rolls the version back at the start after the last
// allowed one, before the new program runs at all, and it ends a cut-short swap or rollback. It
// thus needs nothing of the new version: a release that fails before its own boot check (a flag or
// a setting it cannot parse, a library it cannot load) is rolled back after as many starts as
// one that fails after it. Boot keeps its own count (`attempts`) for a start without that step;
// the two counts grow together, so the step, which runs first, is the one that rolls back.
// Threads: both run before any task of the service starts.

#include <string>

#include "common/error.hpp"

namespace kindrel::updater {

// Boot's answer after a rollback: the caller exits for a restart on the restored version.
inline const common::Error ErrRolledBack{"update rolled back"};

// No record, or one neither pending nor cut short: nothing. A read or decode failure is
// returned (the service starts anyway), as is a failed rollback.
common::Status Boot(const std::string& installDir, const std::string& version);

// The same outcomes as Boot, counted in `starts`; after a rollback the restored files are in
// place for the program that the unit starts next, so nothing is asked of the caller.
common::Status UnitStart(const std::string& installDir);

}  // namespace kindrel::updater
