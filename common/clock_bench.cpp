#include <benchmark/benchmark.h>

#include "common/clock.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

// A time-out armed for one command and dropped when the reply comes, as the session sender does
// per command, beside a long-lived watchdog. Process CPU time, so the timer thread's share counts.
void BM_TimerArmedAndDropped(benchmark::State& state) {
  auto watchdog = SystemClock().AfterFunc(1h, [] {});
  for (auto _ : state) {
    auto timer = SystemClock().AfterFunc(1s, [] {});
    benchmark::DoNotOptimize(timer);
  }
}
BENCHMARK(BM_TimerArmedAndDropped)->MeasureProcessCPUTime()->UseRealTime();

// The same with no other timer armed.
void BM_LoneTimerArmedAndDropped(benchmark::State& state) {
  for (auto _ : state) {
    auto timer = SystemClock().AfterFunc(1s, [] {});
    benchmark::DoNotOptimize(timer);
  }
}
BENCHMARK(BM_LoneTimerArmedAndDropped)->MeasureProcessCPUTime()->UseRealTime();

// Many timers armed at once, each re-armed and then dropped.
void BM_ThousandTimersRearmed(benchmark::State& state) {
  std::vector<std::unique_ptr<Timer>> timers(1000);
  for (auto _ : state) {
    for (size_t i = 0; i < timers.size(); ++i)
      timers[i] = SystemClock().AfterFunc(1s + i * 1ms, [] {});
    for (auto& t : timers) t->Reset(2s);
    for (auto& t : timers) t.reset();
  }
  state.SetItemsProcessed(state.iterations() * timers.size());
}
BENCHMARK(BM_ThousandTimersRearmed)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace common
