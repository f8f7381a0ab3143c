#pragma once
// What both programs' levelled line loggers share: the switches a line must pass, the limit of
// every log site (common/limited_sites.hpp), and the output it goes to. The least level, the on/off
// state and the tests' unlimited switch are one word, read with one atomic load before a message is
// formatted, so a line that is not written costs no formatting. Each line is sanitised here (see
// WriteLine) and handed to the output in one Write under one lock, so lines from different tasks
// never interleave and a text from outside can neither forge a line nor fill the log in one line.
// Each program's logger puts its own layout before the message. Thread-safe: all methods; any task
// may log at any time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <string_view>
#include <type_traits>

#include "common/clock.hpp"
#include "common/limited_sites.hpp"
#include "common/writer.hpp"

namespace common {

inline constexpr size_t kMaxLogMessageBytes = 2048;

// A format text with the place of the code that logged it, which is its site: a call such as
// Errorf("...", x) gives it without saying so.
struct LogSite {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> LogSite(
      const S& text, std::source_location loc = std::source_location::current())
      : format(text), location(loc) {}
  std::string_view format;
  std::source_location location;
};

class LineLog {
 public:
  // fallback: where lines go while no output is set; it must outlive the log. report writes the
  // count of the lines a site left out, in the logger's layout (see LimitedSites::Report).
  LineLog(int32_t level, bool on, Writer* fallback, Writer* out, LimitedSites::Report report,
          Clock& clock = SystemClock());

  void SetLevel(int32_t level);
  int32_t Level() const;
  void SetOn(bool on);
  bool On() const;
  // For tests that check the line of every refused input: while set, every site writes every
  // line. It shares the word a line reads anyway.
  void SetUnlimited(bool unlimited);
  bool Unlimited() const { return (word_.load(std::memory_order_relaxed) & kUnlimited) != 0; }
  // True when a line of level, logged at where, is within its site's limit, to be asked after
  // Enabled and before the message is formatted.
  bool Admit(int32_t level, const std::source_location& where, const SiteLimit& limit = {}) {
    return Unlimited() || sites_.Admit(where, level, limit);
  }
  // For tests: every site as new (see LimitedSites::Reset).
  LimitedSites& Sites() { return sites_; }

  // True when the log is on and level reaches the least one.
  bool Enabled(int32_t level) const {
    const uint64_t word = word_.load(std::memory_order_relaxed);
    return (word & kOff) == 0 && level >= static_cast<int32_t>(static_cast<uint32_t>(word));
  }

  // The writer must outlive its use; nullptr gives the fallback back.
  void SetOutput(Writer* out);
  Writer* Output() const;

  // Writes prefix and then message as one line: a newline that ends the message is the line's
  // own, other control characters are escaped (\n, \r, \t, \xHH), and a message longer than
  // kMaxLogMessageBytes is cut there. A failed write is lost: a log has nowhere to report it.
  void WriteLine(std::string_view prefix, std::string_view message);

 private:
  static constexpr uint64_t kLevelBits = 0xffffffffULL;
  static constexpr uint64_t kOff = 1ULL << 32;
  static constexpr uint64_t kUnlimited = 1ULL << 33;
  void setBits(uint64_t bits, bool set);

  // The least level in the low 32 bits, then kOff and kUnlimited.
  std::atomic<uint64_t> word_;  // guards: the switches; the setters and every line meet there
  Writer* const fallback_;
  mutable std::mutex mu_;  // guards: out_ and the order of whole lines; every task that logs
  Writer* out_;
  LimitedSites sites_;  // last: its reports write lines until it is gone
};

}  // namespace common
