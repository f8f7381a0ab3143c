/*
 * Passes datagrams from one receiving thread to one consuming thread through preallocated slots.
 * The receiver calls Acquire, fills the buffers and calls Publish; the consumer calls Wait, reads
 * with At and calls Release. head_ and tail_ are running totals, masked only to find a slot, so
 * their difference is the number of slots in use.
 */
#include "vesk/pkg/udpCommands/udpClient/datagram_ring.hpp"

#include <bit>
#include <cstring>

namespace vesk::udpCommands::udpClient {

namespace {

// Integer division drops the remainder: 100 rounded to 64 is 163 / 64 * 64 = 128.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// A slot count of 5 becomes 8 with mask 7, and 0 becomes 1 with mask 0. The later initialisers use
// mask_ and stride_, so those must be declared before them.
DatagramRing::DatagramRing(size_t slots, size_t slotBytes)
    : mask_(std::bit_ceil(slots < 1 ? size_t{1} : slots) - 1),
      stride_(roundUp(slotBytes, kAlign)),
      bytes_(
          static_cast<uint8_t*>(::operator new[]((mask_ + 1) * stride_, std::align_val_t{kAlign}))),
      lengths_(new uint32_t[mask_ + 1]()) {
  // Every page is written once now, while nothing streams: left to the first datagrams, the
  // page faults of a fresh ring (on a virtual machine tens of microseconds each) stall the
  // receive loop for milliseconds just as a fast stream begins, and the socket overflows.
  std::memset(bytes_.get(), 0, (mask_ + 1) * stride_);
}

size_t DatagramRing::Acquire(std::span<std::span<uint8_t>> bufs) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  while (true) {
    // Read before tail_ is checked: a Release in between changes the counter, and the wait below
    // returns at once instead of missing it.
    const uint32_t seen = released_.load(std::memory_order_acquire);
    if (stopped_.load(std::memory_order_acquire)) return 0;
    const uint64_t used = head - tail_.load(std::memory_order_acquire);
    const size_t free = Slots() - used;
    if (free > 0) {
      const size_t n = free < bufs.size() ? free : bufs.size();
      for (size_t i = 0; i < n; ++i) {
        // Each slot gets its own span, so a batch may run past the end of the ring and go on at
        // slot 0.
        bufs[i] = {bytes_.get() + ((head + i) & mask_) * stride_, stride_};
      }
      return n;
    }
    released_.wait(seen, std::memory_order_acquire);
  }
}

void DatagramRing::Publish(std::span<const uint32_t> lengths) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  // Lengths go in before the release store of head_, which makes them and the datagram bytes
  // visible to the consumer.
  for (size_t i = 0; i < lengths.size(); ++i) lengths_[(head + i) & mask_] = lengths[i];
  head_.store(head + lengths.size(), std::memory_order_release);
  published_.fetch_add(1, std::memory_order_release);
  published_.notify_one();
}

void DatagramRing::Stop() {
  // The flag is set before the counters move, so a woken side finds it.
  stopped_.store(true, std::memory_order_release);
  published_.fetch_add(1, std::memory_order_release);
  released_.fetch_add(1, std::memory_order_release);
  published_.notify_all();
  released_.notify_all();
}

size_t DatagramRing::Wait() {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  while (true) {
    const uint32_t seen = published_.load(std::memory_order_acquire);
    // Datagrams are looked for before the stop flag, so what was published before Stop can still
    // be drained; Acquire gives up at once.
    const uint64_t ready = head_.load(std::memory_order_acquire) - tail;
    if (ready > 0) return static_cast<size_t>(ready);
    if (stopped_.load(std::memory_order_acquire)) return 0;
    published_.wait(seen, std::memory_order_acquire);
  }
}

std::span<const uint8_t> DatagramRing::At(size_t i) const {
  // i must be below the count Wait returned; slots beyond it may still be being filled.
  const size_t slot = (tail_.load(std::memory_order_relaxed) + i) & mask_;
  return {bytes_.get() + slot * stride_, lengths_[slot]};
}

void DatagramRing::Release(size_t n) {
  // From here the receiver may overwrite these n slots, so spans from At for them must no longer
  // be used.
  tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  released_.fetch_add(1, std::memory_order_release);
  released_.notify_one();
}

}  // namespace vesk::udpCommands::udpClient
