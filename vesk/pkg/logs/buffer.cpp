/*
 * Keeps recent log lines in a ring and hands them to one streamer. Write adjusts a line outside
 * the lock, stores it under mu_ and then signals notify_; Stream moves everything unsent into
 * out_, sends it with the lock released, and waits for the next signal. A slow send therefore does
 * not hold up the logging tasks. WriteTo reads the same ring but leaves it as it was.
 */
#include "vesk/pkg/logs/buffer.hpp"

#include <algorithm>
#include <cstring>

#include "common/defer.hpp"
#include "common/format.hpp"

namespace vesk::logs {

// The line must fit the ring, or the copies would run past the array. Example: with start_ 0 and
// size_ 65530, a 10-byte line calls Drop(5). If the oldest line is 20 bytes, start_ becomes 20 and
// size_ 65510, so writing begins at 65530: 5 bytes go there and 5 at index 0.
void Ring::Write(std::string_view line) {
  size_t n = line.size();
  if (kRingSize - size_ < n) Drop(n + size_ - kRingSize);
  size_t end = (start_ + size_) % kRingSize;
  size_t first = std::min(n, kRingSize - end);
  std::memcpy(buf_.data() + end, line.data(), first);
  if (n > first) std::memcpy(buf_.data(), line.data() + first, n - first);
  size_ += n;
}

size_t Ring::indexNewline(size_t from) const {
  for (size_t off = from; off < size_; ++off) {
    if (buf_[(start_ + off) % kRingSize] == '\n') return off;
  }
  // kRingSize can mean "none" because a found offset is below size_, which is at most kRingSize.
  return kRingSize;
}

void Ring::Drop(size_t k) {
  if (k == 0) return;
  // Removing up to a newline at offset j frees j + 1 bytes, so the search starts at k - 1. For k =
  // 5 and a newline at 19, 20 bytes go. With no newline from there on, the ring is emptied.
  size_t j = indexNewline(k - 1);
  if (j == kRingSize) {
    Clear();
    return;
  }
  start_ = (start_ + j + 1) % kRingSize;
  size_ -= j + 1;
}

void Ring::CopyTo(std::vector<char>& out) const {
  out.resize(size_);
  if (size_ == 0) return;
  size_t first = std::min(size_, kRingSize - start_);
  std::memcpy(out.data(), buf_.data() + start_, first);
  std::memcpy(out.data() + first, buf_.data(), size_ - first);
}

// Reserves the most a ring can hold, so take never has to reallocate while it holds the lock.
Buffer::Buffer() { out_.reserve(kRingSize); }

common::Result<size_t> Buffer::Write(std::string_view p) {
  if (p.empty()) return 0;
  std::string normalised;
  std::string_view line = p;
  // A line of exactly 65535 bytes that ends with a newline is stored as it is. Without one it is
  // cut to at most 65534 bytes to leave room for the newline.
  if (p.size() > kRingSize || p.back() != '\n') {
    if (p.size() >= kRingSize) {
      // Cut before a UTF-8 continuation byte so the kept text ends on a whole character.
      size_t cut = kRingSize - 1;
      while (cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
      normalised.assign(p.substr(0, cut));
    } else {
      normalised.assign(p);
    }
    normalised.push_back('\n');
    line = normalised;
  }
  {
    std::lock_guard lock(mu_);
    unsent_.Write(line);
  }
  // Signalled after the line is stored, so a streamer woken by it finds the line.
  notify_.Publish(true);
  return p.size();
}

void Buffer::Reset() {
  std::lock_guard lock(mu_);
  unsent_.Clear();
}

std::string_view Buffer::take() {
  std::lock_guard lock(mu_);
  unsent_.CopyTo(out_);
  unsent_.Clear();
  return std::string_view(out_.data(), out_.size());
}

common::Status Buffer::Stream(const common::Context& ctx, const Send& send) {
  {
    std::lock_guard lock(mu_);
    // Returns before the Defer below exists, so a refused second call does not clear the flag of
    // the running stream.
    if (isStreaming_) return common::Fail(ErrStreaming);
    isStreaming_ = true;
  }
  common::Defer clear([this] {
    std::lock_guard lock(mu_);
    isStreaming_ = false;
  });

  while (!ctx.Done()) {
    // The chunk stays valid until the next take, which only this loop makes.
    std::string_view chunk = take();
    // A batch can be empty when an earlier take already fetched the line a signal stands for. The
    // first pass takes before waiting, which sends the backlog without a signal.
    if (!chunk.empty()) {
      if (auto sent = send(chunk); !sent) {
        return common::Fail(common::Errorf("send logs: %w", sent.error()));
      }
    }
    if (!notify_.Recv(ctx)) return {};
  }
  return {};
}

common::Result<size_t> Buffer::WriteTo(common::Writer& out) {
  // A local copy, because out_ may be in use by a running send; writing from it also keeps the
  // lock free during output.
  std::vector<char> copy;
  {
    std::lock_guard lock(mu_);
    unsent_.CopyTo(copy);
  }
  if (copy.empty()) return 0;
  auto written = out.Write(std::string_view(copy.data(), copy.size()));
  if (!written) return common::Fail(common::Errorf("write logs: %w", written.error()));
  return *written;
}

}  // namespace vesk::logs
