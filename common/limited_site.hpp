#pragma once
// What both programs' limited log lines share: the LineBudget of one site under its lock, and
// what is known of the lines it left out (their count, the highest level among them, the place of
// the first). How their count is told is the program's: carried by the next line that passes
// (Admit's leftOut), or, with a report, handed to the report by a timer on clock once the window
// that left them out is over. Thread-safe: all public methods.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>

#include "common/clock.hpp"
#include "common/line_budget.hpp"

namespace common {

class LimitedSite {
 public:
  struct LeftOut {
    size_t count = 0;
    int32_t level = 0;           // the highest among them
    std::source_location where;  // where the first of them was logged
  };
  // Called on the timer's thread, or on the thread that destroys the site; it may log.
  using Report = std::function<void(const LeftOut& leftOut)>;

  // linesPerWindow, window and linesWhileFlooded as for LineBudget.
  LimitedSite(size_t linesPerWindow, Duration window, size_t linesWhileFlooded,
              Clock& clock = SystemClock(), Report report = nullptr);
  // A count not yet reported is reported here.
  ~LimitedSite();
  LimitedSite(const LimitedSite&) = delete;
  LimitedSite& operator=(const LimitedSite&) = delete;

  // True when a line of level, logged at where, may be written now. Without a report, leftOut
  // (when given) is then the count left out before it, which that line carries.
  bool Admit(int32_t level, const std::source_location& where, size_t* leftOut = nullptr);
  // The budget of a new one; a count not yet reported is dropped.
  void Reset();

 private:
  void report();

  Clock& clock_;
  const Report report_;
  std::mutex mu_;  // guards: budget_, skipped_, timer_; loggers and the report's timer meet there
  LineBudget budget_;
  LeftOut skipped_;  // level and where only: the count is the budget's
  std::unique_ptr<Timer> timer_;
};

}  // namespace common
