// The fuzz build's coverage: GCC calls __sanitizer_cov_trace_pc at every edge of the code built
// with -fsanitize-coverage=trace-pc, and this hook counts the pair (previous block, this block)
// in AFL++'s shared map, the classic AFL edge count. Code addresses are stable across the
// forkserver's children, so an address hash names a block. Built only for `make fuzz`.
#ifdef VESK_FUZZ_AFL

#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;  // AFL++'s runtime: the map, or a dummy before set-up

namespace {
constexpr uintptr_t kMapMask = (1u << 16) - 1;  // AFL++'s default map of 64 KiB
thread_local uintptr_t previous = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 48;
  __afl_area_ptr[(block ^ previous) & kMapMask]++;
  previous = block >> 1;
}

#endif
