#pragma once
// For tests: while a Capture lives, the process logger writes to it at DEBUG level; the
// previous output and level come back when it ends. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::logs {

class Capture final : public common::Writer {
 public:
  explicit Capture(Level level = Level::DEBUG);
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] common::Result<size_t> Write(std::string_view bytes) override;

  // Every captured line, without its newline.
  std::vector<std::string> Lines() const;
  // The messages (the text after "file:line: ") of the lines that contain needle.
  std::vector<std::string> Messages(std::string_view needle = {}) const;
  // How many lines contain needle.
  size_t Count(std::string_view needle) const;
  // Waits until at least n lines contain needle, for a test whose subject is that line itself;
  // woken by each write. False when the limit passes first.
  [[nodiscard]] bool AwaitCount(std::string_view needle, size_t n,
                                common::Duration limit = std::chrono::seconds(10)) const;
  void Clear();

 private:
  common::Writer* previousOut_;
  Level previousLevel_;
  static size_t count(std::string_view text, std::string_view needle);

  mutable std::mutex mu_;  // guards: text_
  mutable std::condition_variable written_;
  std::string text_;
};

}  // namespace vesk::logs
