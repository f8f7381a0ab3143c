#pragma once
// For tests: while a Capture lives, the service's logger is on at the given level and writes to
// it; the previous writer, level and state come back when it ends. Thread-safe.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kindrel/logs/logger.hpp"

namespace kindrel::logs {

class Capture final : public common::Writer {
 public:
  explicit Capture(Level level = Level::DEBUG, bool on = true);
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  common::Result<size_t> Write(std::string_view bytes) override;

  std::string Text() const;
  // Every captured line without its line end.
  std::vector<std::string> Lines() const;
  // The messages (the text after the tag, date and time) of the lines that contain needle.
  std::vector<std::string> Messages(std::string_view needle = {}) const;
  size_t Count(std::string_view needle) const;

 private:
  common::Writer* previousOut_;
  Level previousLevel_;
  bool previousState_;
  mutable std::mutex mu_;  // guards: text_
  std::string text_;
};

}  // namespace kindrel::logs
