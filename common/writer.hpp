#pragma once
// The byte sink that log lines, dumps and streams are written to.
// Implementations say their own thread-safety.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of bytes or fails; the count is what was written.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Discards everything, reporting it all as written.
class DiscardWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

// Writes to a stdio stream (stderr, stdout) with one fwrite and a flush per call; a failed
// flush fails the write.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::FILE* file) : file_(file) {}
  Result<size_t> Write(std::string_view bytes) override;

 private:
  std::FILE* file_;
};

// The lines of text without their line ends; a last line without one counts too.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace common
