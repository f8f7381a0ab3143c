#include <benchmark/benchmark.h>

#include "vesk/pkg/logs/buffer.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::logs {
namespace {

void BM_LogDisabledLevel(benchmark::State& state) {
  Buffer buffer;
  Logger logger(
      Level::INFO, [] { return std::chrono::system_clock::now(); }, &buffer);
  for (auto _ : state) {
    logger.Logf(Level::DEBUG, "Receiver:audio:block %d at %v Hz", 42, 48000.0);
  }
}
BENCHMARK(BM_LogDisabledLevel);

// Every line written: the site's limit is off, as it would be for a site within its budget.
void BM_LogEnabledLevelIntoTheRing(benchmark::State& state) {
  Buffer buffer;
  Logger logger(
      Level::INFO, [] { return std::chrono::system_clock::now(); }, &buffer);
  logger.Log().SetUnlimited(true);
  for (auto _ : state) {
    logger.Logf(Level::INFO, "Receiver:audio:block %d at %v Hz", 42, 48000.0);
  }
}
BENCHMARK(BM_LogEnabledLevelIntoTheRing);

// A flood's call: its site is found and its budget spent, so the line is only counted. With
// threads, the tasks of a flood meet at the one site.
void BM_LogCallOfASitePastItsBudget(benchmark::State& state) {
  static Buffer buffer;
  static Logger logger(
      Level::INFO, [] { return std::chrono::system_clock::now(); }, &buffer);
  for (auto _ : state) {
    logger.Logf(Level::ERROR, "Receiver:audio:block %d at %v Hz", 42, 48000.0);
  }
}
BENCHMARK(BM_LogCallOfASitePastItsBudget)->Threads(1)->Threads(4);

}  // namespace
}  // namespace vesk::logs
