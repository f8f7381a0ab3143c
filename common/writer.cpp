#include "common/writer.hpp"

#include <cerrno>

#include "common/format.hpp"

namespace common {

Result<size_t> FileWriter::Write(std::string_view bytes) {
  // An empty view may carry no buffer at all, which fwrite must not be given.
  if (bytes.empty()) return 0;
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file_);
  // A full disk or a closed pipe shows only once the buffer is flushed.
  if (std::fflush(file_) != 0 || n != bytes.size()) {
    return Fail(SystemError("write", errno));
  }
  return n;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace common
