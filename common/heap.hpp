#pragma once
// The process-wide rule that freed heap memory stays with the process. A receiver's routing task
// allocates its sample batches (tens to hundreds of kilobytes, hundreds a second at the widest
// rates) and the tasks it hands them to free them; by default the allocator gives such memory back
// to the system (a block above its mapping threshold is unmapped, a free heap top above 128 KiB is
// trimmed), and every page of the next batch is then faulted in afresh: a tenth of the whole
// receive path's time at 3.072 MHz. Kept, the freed batches are reused as they are. The memory
// held stays near the peak the process has used. Call once at start, before other threads.

namespace common {

void KeepFreedHeap();

}  // namespace common
