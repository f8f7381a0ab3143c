#include "common/heap.hpp"

#include <malloc.h>

namespace common {

void KeepFreedHeap() {
  // Blocks up to the threshold come from the heap, whose free top is kept up to the trim size;
  // setting either also stops the allocator moving them by itself.
  constexpr int kMapAbove = 16 << 20;
  constexpr int kTrimAbove = 64 << 20;
  (void)mallopt(M_MMAP_THRESHOLD, kMapAbove);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

void ReturnLargeFreedBlocks() {
  // Set, the two stay where they are put.
  constexpr int kMapAbove = 256 << 10;
  constexpr int kTrimAbove = 128 << 10;
  constexpr int kArenas = 2;
  (void)mallopt(M_MMAP_THRESHOLD, kMapAbove);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimAbove);
  (void)mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace common
