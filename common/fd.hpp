#pragma once
// An owned file descriptor, closed when its owner ends, and the read and write that move a
// whole buffer: read(2) and write(2) may move part of it or be interrupted by a signal, and a
// lost part would be a silently shorter file or stream.
// Thread-safety: an Fd is owned by one task; ReadFull and WriteAll are as safe as the descriptor.

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace common {

class Fd {
 public:
  Fd() = default;
  // Takes fd (or -1, nothing) as its own.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // Closes the descriptor held (errors ignored: nothing is left to report them to) and holds fd.
  void Reset(int fd = -1);
  // Closes the descriptor and says how that went: a file's last write error may only show here.
  Status Close();
  // Gives the descriptor up without closing it.
  int Release();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads into out until it is full or the end of the input; the count is less than out's size
// only at the end. Fails with the system's reason alone (As<Errno> gives the errno).
Result<size_t> ReadFull(int fd, std::span<char> out);

// Writes all of bytes to fd, again after an interruption and for the rest after a short write.
// Fails with the system's reason alone (As<Errno> gives the errno): the caller names the file.
Status WriteAll(int fd, std::string_view bytes);

}  // namespace common
