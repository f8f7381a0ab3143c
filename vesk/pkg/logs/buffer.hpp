#pragma once
// The in-memory log of a run: the newest unsent lines, whole lines only, in a fixed ring of
// 65535 bytes. The logger writes into it; the user's log streamer drains it with Stream; a
// failed run dumps it with WriteTo. Nothing is written to disk.
// Thread-safe. No Buffer operation logs (the logger's lock is held while Write runs).

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/writer.hpp"

namespace vesk::logs {

inline const common::Error ErrStreaming{"logs: already streaming"};

constexpr size_t kRingSize = 65535;

// Unsent bytes from start_ to the end of the array, continuing at index 0.
class Ring {
 public:
  // Appends one line of at most kRingSize bytes that ends with a newline, dropping the oldest
  // whole lines for room.
  void Write(std::string_view line);
  // Drops whole lines until at least k bytes are free.
  void Drop(size_t k);
  // The unsent bytes in order.
  void CopyTo(std::vector<char>& out) const;
  void Clear() { start_ = size_ = 0; }
  size_t Size() const { return size_; }

 private:
  // Logical offset of the first newline at or after from, or kRingSize when there is none.
  size_t indexNewline(size_t from) const;

  std::array<char, kRingSize> buf_{};
  size_t start_ = 0;
  size_t size_ = 0;
};

class Buffer final : public common::Writer {
 public:
  using Send = std::function<common::Status(std::string_view chunk)>;

  Buffer();

  // Stores one line, normalised to end with a newline and cut at a character boundary when
  // longer than the ring. Never fails; the count is always the input's length.
  common::Result<size_t> Write(std::string_view bytes) override;
  // Drops all unsent lines.
  void Reset();
  // Sends the backlog and then each new batch of lines to send until ctx ends. Only one Stream
  // runs at a time (ErrStreaming); a failed send ends it with "send logs: %w".
  common::Status Stream(const common::Context& ctx, const Send& send);
  // Copies the unsent lines to out without draining them.
  common::Result<size_t> WriteTo(common::Writer& out);

 private:
  std::string_view take();

  std::mutex mu_;  // guards: unsent_, isStreaming_, out_; the logging tasks and the streamer
  Ring unsent_;
  bool isStreaming_ = false;
  std::vector<char> out_;
  common::Feed<bool> notify_;
};

}  // namespace vesk::logs
