#pragma once
// The process-wide rules of what freed heap memory the allocator keeps; a program picks one at
// its start, before other threads.

namespace common {

// Freed heap memory stays with the process. A receiver's routing task allocates its sample
// batches (tens to hundreds of kilobytes, hundreds a second at the widest rates) and the tasks it
// hands them to free them; by default the allocator gives such memory back to the system (a block
// above its mapping threshold is unmapped, a free heap top above 128 KiB is trimmed), and every
// page of the next batch is then faulted in afresh: a tenth of the whole receive path's time at
// 3.072 MHz. Kept, the freed batches are reused as they are. The memory held stays near the peak
// the process has used.
void KeepFreedHeap();

// Freed memory goes back to the system or to the next request. A service that serves each
// connection on a task of its own, and whose requests build and free blocks of megabytes
// (kindrel reads and decodes its whole settings file, up to 16 MiB, for each status answer): by
// default each task allocates from an arena of its own, the allocator raises its mapping
// threshold to the largest block freed and keeps twice that free in each arena, so every task
// that lives on (an answer a slow reader takes) keeps the peak of its request resident: 48 slow
// readers of the status held over a gigabyte. Blocks from 256 KiB up are mapped and unmapped
// instead, a free heap top past 128 KiB is trimmed, and the tasks share two arenas, so the small
// blocks one request freed are reused by the next.
void ReturnLargeFreedBlocks();

}  // namespace common
