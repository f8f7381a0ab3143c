#pragma once
// For the stream benchmarks only: pinning to the cores that scripts/bench chose and the CPU time
// of the whole process, and its context switches.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdlib>

namespace vesk::device::streams::bench {

// Moves the calling thread (and the threads it starts later) to the core named by the variable
// (BENCH_CPU, BENCH_PEER_CPU), else to the first core it may already run on, so that a run
// pinned by taskset stays where it was put.
inline void PinTo(const char* variable) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (const char* v = std::getenv(variable); v && *v) {
    CPU_SET(std::atoi(v), &set);
  } else {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &set);
        break;
      }
    }
  }
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Voluntary and involuntary context switches of the whole process so far.
inline double ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

}  // namespace vesk::device::streams::bench
