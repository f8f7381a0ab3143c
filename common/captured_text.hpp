#pragma once
// What was written to it while a test captured it, by line: a logger's lines, a report, a dump.
// Writers write from their own threads while the test reads, so each call takes the lock and
// hands out copies. The loggers' captures build on it, each with its own line layout.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/line_log.hpp"
#include "common/writer.hpp"

namespace common {

class CapturedText : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override;

  std::string Text() const;
  // Every line written, without its line end.
  std::vector<std::string> Lines() const;
  // How many lines contain needle.
  size_t Count(std::string_view needle) const;
  // Waits until at least n lines contain needle, for a test whose subject is that line itself;
  // woken by each write. False when the limit passes first.
  [[nodiscard]] bool AwaitCount(std::string_view needle, size_t n,
                                Duration limit = std::chrono::seconds(10)) const;
  // Waits until done holds for the whole text, looked at again after each write (under the
  // capture's lock: done must not write here). False when the limit passes first.
  [[nodiscard]] bool Await(const std::function<bool(std::string_view text)>& done,
                           Duration limit = std::chrono::seconds(10)) const;
  void Clear();

 private:
  mutable std::mutex mu_;  // guards: text_
  mutable std::condition_variable written_;
  std::string text_;
};

// For tests: while one lives, log writes to it at level, on or off as asked, and its sites begin
// as new, timed by clock (what another test spent of a site's budget is not this one's); the
// previous output, level and state come back when it ends, and the sites on the system clock.
// The loggers' captures build on it.
class CapturedLog : public CapturedText {
 public:
  CapturedLog(LineLog& log, int32_t level, bool on = true, Clock& clock = SystemClock());
  ~CapturedLog() override;
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

 private:
  LineLog& log_;
  Writer* const previousOut_;
  const int32_t previousLevel_;
  const bool previousOn_;
};

}  // namespace common
