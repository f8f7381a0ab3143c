#pragma once
// For tests: while a Capture lives, the process logger writes to it at DEBUG level, and its sites
// begin as new, their budgets timed by the clock given (common::CapturedLog); the previous
// output and level come back when it ends. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "common/captured_text.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::logs {

class Capture final : public common::CapturedLog {
 public:
  explicit Capture(Level level = Level::DEBUG, common::Clock& clock = common::SystemClock());

  // The messages (the text after "file:line: ") of the lines that contain needle.
  std::vector<std::string> Messages(std::string_view needle = {}) const;

  // The lines of the site ("file.cpp:123") of the first line that contains needle: how many of
  // them were written, and the sum of the counts left out that the site reported. All zero when
  // no line contains needle.
  struct SiteLines {
    size_t written = 0;
    size_t leftOut = 0;
  };
  SiteLines AtSiteOf(std::string_view needle) const;
};

// For a test that checks the line of every refused input, faster than a limited site lets them
// through: while one lives, every site logs every line. One at a time.
class Unlimited {
 public:
  Unlimited();
  ~Unlimited();
  Unlimited(const Unlimited&) = delete;
  Unlimited& operator=(const Unlimited&) = delete;
};

}  // namespace vesk::logs
