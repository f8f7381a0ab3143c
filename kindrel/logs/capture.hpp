#pragma once
// For tests: while a Capture lives, the service's logger is on at the given level and writes to
// it, and its sites begin as new, their budgets timed by the clock given (common::CapturedLog);
// the previous writer, level and state come back when it ends. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "common/captured_text.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::logs {

class Capture final : public common::CapturedLog {
 public:
  explicit Capture(Level level = Level::DEBUG, bool on = true,
                   common::Clock& clock = common::SystemClock());

  // The messages (the text after the tag, date and time) of the lines that contain needle.
  std::vector<std::string> Messages(std::string_view needle = {}) const;
};

}  // namespace kindrel::logs
