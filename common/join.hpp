#pragma once
// Several failures as one error: the messages one a line, each error reachable by Is.
// Thread-safe: an immutable value.

#include <vector>

#include "common/error.hpp"

namespace common {

// The payload of a joined error.
struct JoinedErrors {
  std::vector<Error> errs;
};

// errs must not be empty.
Error Join(std::vector<Error> errs);

}  // namespace common
