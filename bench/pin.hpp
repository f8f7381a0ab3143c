#pragma once
// For the benchmark programs only: scripts/bench names the core of the program measured
// (BENCH_CPU) and one for its peers (BENCH_PEER_CPU); a benchmark that starts both moves itself
// between them before each start.

#include <sched.h>

#include <cstdlib>

namespace bench {

// Makes the calling task (and what it starts from now on) run on the core the variable names;
// nothing when it is not set.
inline void PinTo(const char* variable) {
  const char* cpu = std::getenv(variable);
  if (cpu == nullptr) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(std::atoi(cpu), &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace bench
