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

void BM_LogEnabledLevelIntoTheRing(benchmark::State& state) {
  Buffer buffer;
  Logger logger(
      Level::INFO, [] { return std::chrono::system_clock::now(); }, &buffer);
  for (auto _ : state) {
    logger.Logf(Level::INFO, "Receiver:audio:block %d at %v Hz", 42, 48000.0);
  }
}
BENCHMARK(BM_LogEnabledLevelIntoTheRing);

}  // namespace
}  // namespace vesk::logs
