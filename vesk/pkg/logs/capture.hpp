#pragma once
// For tests: while a Capture lives, the process logger writes to it at DEBUG level; the
// previous output and level come back when it ends. Thread-safe.

#include <mutex>
#include <string>
#include <vector>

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
  void Clear();

 private:
  common::Writer* previousOut_;
  Level previousLevel_;
  mutable std::mutex mu_;  // guards: text_
  std::string text_;
};

}  // namespace vesk::logs
