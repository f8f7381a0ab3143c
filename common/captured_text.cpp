/*
 * Collects written bytes in one string under a lock and scans that string afresh for each
 * question. A write wakes the waiting calls, which test the whole text again. The log capture
 * points a logger at itself and later restores what it found, so nested captures of one logger
 * must end in reverse order.
 */
#include "common/captured_text.hpp"

namespace common {
namespace {

size_t countLines(std::string_view text, std::string_view needle) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start).find(needle) != std::string_view::npos) ++n;
    // Steps over the '\n', so "a\n" is one line, with no empty one after it.
    start = end + 1;
  }
  return n;
}

}  // namespace

Result<size_t> CapturedText::Write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }
  written_.notify_all();
  return bytes.size();
}

std::string CapturedText::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> CapturedText::Lines() const {
  std::lock_guard lock(mu_);
  return SplitLines(text_);
}

size_t CapturedText::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return countLines(text_, needle);
}

bool CapturedText::AwaitCount(std::string_view needle, size_t n, Duration limit) const {
  return Await([&](std::string_view text) { return countLines(text, needle) >= n; }, limit);
}

bool CapturedText::Await(const std::function<bool(std::string_view text)>& done,
                         Duration limit) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait too, so text already written counts.
  return written_.wait_for(lock, limit, [&] { return done(text_); });
}

void CapturedText::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

CapturedLog::CapturedLog(LineLog& log, int32_t level, bool on, Clock& clock)
    : log_(log), previousOut_(log.Output()), previousLevel_(log.Level()), previousOn_(log.On()) {
  log_.Sites().Reset(clock);
  log_.SetOutput(this);
  log_.SetLevel(level);
  log_.SetOn(on);
}

CapturedLog::~CapturedLog() {
  log_.Sites().Reset(SystemClock());
  // Runs before the base class is destroyed, so the log is pointed elsewhere while the text and
  // its lock still exist.
  log_.SetOutput(previousOut_);
  log_.SetLevel(previousLevel_);
  log_.SetOn(previousOn_);
}

}  // namespace common
