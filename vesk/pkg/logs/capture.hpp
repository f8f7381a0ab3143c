#pragma once
// For tests: while a Capture lives, the process logger writes to it at DEBUG level; the
// previous output and level come back when it ends. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "common/captured_text.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::logs {

class Capture final : public common::CapturedLog {
 public:
  explicit Capture(Level level = Level::DEBUG);

  // The messages (the text after "file:line: ") of the lines that contain needle.
  std::vector<std::string> Messages(std::string_view needle = {}) const;
};

// For a test that checks the line of every refused input, faster than a limited site lets them
// through: while one lives, the limited sites log every line. One at a time.
class Unlimited {
 public:
  Unlimited();
  ~Unlimited();
  Unlimited(const Unlimited&) = delete;
  Unlimited& operator=(const Unlimited&) = delete;
};

}  // namespace vesk::logs
