#include "common/writer.hpp"

#include <cerrno>
#include <cstring>

#include "common/format.hpp"

namespace common {

Result<size_t> FileWriter::Write(std::string_view bytes) {
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file_);
  std::fflush(file_);
  if (n != bytes.size()) return Fail(Sprintf("write: %s", std::strerror(errno)));
  return n;
}

}  // namespace common
