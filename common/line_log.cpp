#include "common/line_log.hpp"

#include <string>

#include "common/text.hpp"

namespace common {
namespace {

uint64_t levelBits(int32_t level) { return static_cast<uint32_t>(level); }

}  // namespace

LineLog::LineLog(int32_t level, bool on, Writer* fallback, Writer* out, LimitedSites::Report report,
                 Clock& clock)
    : word_(levelBits(level) | (on ? 0 : kOff)),
      fallback_(fallback),
      out_(out ? out : fallback),
      sites_(std::move(report), clock) {}

void LineLog::SetLevel(int32_t level) {
  uint64_t word = word_.load(std::memory_order_relaxed);
  while (!word_.compare_exchange_weak(word, (word & ~kLevelBits) | levelBits(level),
                                      std::memory_order_relaxed)) {
  }
}

int32_t LineLog::Level() const {
  return static_cast<int32_t>(static_cast<uint32_t>(word_.load(std::memory_order_relaxed)));
}

void LineLog::SetOn(bool on) { setBits(kOff, !on); }

bool LineLog::On() const { return (word_.load(std::memory_order_relaxed) & kOff) == 0; }

void LineLog::SetUnlimited(bool unlimited) { setBits(kUnlimited, unlimited); }

void LineLog::setBits(uint64_t bits, bool set) {
  if (set) {
    word_.fetch_or(bits, std::memory_order_relaxed);
  } else {
    word_.fetch_and(~bits, std::memory_order_relaxed);
  }
}

void LineLog::SetOutput(Writer* out) {
  std::lock_guard lock(mu_);
  out_ = out ? out : fallback_;
}

Writer* LineLog::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

void LineLog::WriteLine(std::string_view prefix, std::string_view message) {
  // One trailing line end is the message's own; any other would start a forged line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line(prefix);
  line += LineSafe(message, kMaxLogMessageBytes);
  line += '\n';
  std::lock_guard lock(mu_);
  (void)out_->Write(line);
}

}  // namespace common
