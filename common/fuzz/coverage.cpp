// The fuzz build's coverage: GCC calls __sanitizer_cov_trace_pc at every edge of the code built
// with -fsanitize-coverage=trace-pc, and this hook counts the pair (previous block, this block)
// in AFL++'s shared map, the classic AFL edge count. A block is named by its offset in the
// executable, not its address: the binary is position-independent, so addresses change with
// every start of afl-fuzz, and maps of different runs (a resumed one, parallel instances, corpus
// minimisation) must name the same edge the same way. The previous block is AFL++'s own
// per-thread one, which its persistent loop clears before every input, so an input's first edge
// does not depend on where the one before ended.

#include <cstdint>

extern "C" {
// AFL++'s runtime: the map (a dummy before set-up) and the previous block of this thread.
// __thread, not thread_local: C++ reaches an extern thread_local through a wrapper function,
// which would be instrumented too and call this hook without end.
extern uint8_t* __afl_area_ptr;
extern __thread uint16_t __afl_prev_loc[];
// The linker's marks at the first byte of the executable's image and past the end of its code.
extern const char __executable_start;
extern const char _etext;

void __sanitizer_cov_trace_pc();
}

namespace {
constexpr uint32_t kMapBits = 16;  // AFL++'s default map of 64 KiB
}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto base = reinterpret_cast<uintptr_t>(&__executable_start);
  uintptr_t offset = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - base;
  // A block that ends in a tail call to this hook is named by its caller's return address, and
  // for code that a library calls (constructors and exit handlers run by libc) that is in the
  // library, at an address that changes with every start: all such blocks count as one.
  if (offset >= reinterpret_cast<uintptr_t>(&_etext) - base) offset = 0;
  const auto block = static_cast<uint16_t>((offset * 0x9E3779B97F4A7C15ull) >> (64 - kMapBits));
  __afl_area_ptr[block ^ __afl_prev_loc[0]]++;
  __afl_prev_loc[0] = static_cast<uint16_t>(block >> 1);
}
