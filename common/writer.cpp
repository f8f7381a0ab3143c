#include "common/writer.hpp"

#include <cerrno>
#include <cstring>

#include "common/format.hpp"

namespace common {

Result<size_t> FileWriter::Write(std::string_view bytes) {
  // An empty view may carry no buffer at all, which fwrite must not be given.
  if (bytes.empty()) return 0;
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file_);
  // A full disk or a closed pipe shows only once the buffer is flushed.
  if (std::fflush(file_) != 0 || n != bytes.size()) {
    return Fail(Sprintf("write: %s", std::strerror(errno)));
  }
  return n;
}

}  // namespace common
