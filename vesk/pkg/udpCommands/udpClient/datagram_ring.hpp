#pragma once
// DatagramRing: a fixed ring of datagram slots between one receive loop (the producer) and one
// reader (the consumer), with no lock and no allocation per datagram. The producer receives
// straight into free slots and publishes a batch with one store; the reader reads the slots in
// place and releases them. Either side sleeps only when there is nothing to do (the ring empty
// for the reader, full for the producer), on a futex that the other side's notify wakes.
// Threads: Acquire and Publish on the producer's thread, Wait, At and Release on the reader's;
// Stop from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace vesk::udpCommands::udpClient {

class DatagramRing {
 public:
  // slotBytes: room per datagram; slots is rounded up to a power of two. The memory is touched
  // here, so that receiving into it never takes a page fault.
  DatagramRing(size_t slots, size_t slotBytes);
  DatagramRing(const DatagramRing&) = delete;
  DatagramRing& operator=(const DatagramRing&) = delete;

  // Producer: waits for at least one free slot and fills bufs (up to its size) with the
  // buffers of the next free slots in order; gives their count, 0 once stopped.
  size_t Acquire(std::span<std::span<uint8_t>> bufs);
  // Producer: publishes the first lengths.size() acquired slots with the bytes each holds; a
  // length of 0 publishes nothing to read (the reader skips it).
  void Publish(std::span<const uint32_t> lengths);
  // Ends the ring for both sides: Acquire gives 0, Wait gives what is left and then 0.
  void Stop();

  // Reader: waits for published slots and gives how many can be read from the oldest on (0
  // once stopped and drained). A slot's datagram may be empty (skip it).
  size_t Wait();
  // Reader: the datagram in the i-th readable slot from the oldest, i < the count Wait gave.
  std::span<const uint8_t> At(size_t i) const;
  // Reader: frees the n oldest readable slots.
  void Release(size_t n);

  size_t Slots() const { return mask_ + 1; }

 private:
  // The slot bytes are 64-byte aligned, so neighbouring slots never share a cache line.
  static constexpr size_t kAlign = 64;

  struct AlignedDelete {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kAlign}); }
  };

  const size_t mask_;
  const size_t stride_;  // bytes per slot
  std::unique_ptr<uint8_t[], AlignedDelete> bytes_;
  std::unique_ptr<uint32_t[]> lengths_;
  // Counters of slots published and released; head - tail is the number readable. Each on its
  // own cache line: the producer writes head_, the reader tail_.
  alignas(kAlign) std::atomic<uint64_t> head_{0};  // guards: slots published; producer to reader
  alignas(kAlign) std::atomic<uint64_t> tail_{0};  // guards: slots released; reader to producer
  // Bumped after every publish (published_) and release (released_), and by Stop; the sleeping
  // side waits for it to move, so a wake-up is never lost between its check and its sleep.
  alignas(kAlign) std::atomic<uint32_t> published_{0};  // guards: the reader's sleep
  alignas(kAlign) std::atomic<uint32_t> released_{0};   // guards: the producer's sleep
  std::atomic<bool> stopped_{false};  // guards: the ring's end; Stop's caller to both sides
};

}  // namespace vesk::udpCommands::udpClient
