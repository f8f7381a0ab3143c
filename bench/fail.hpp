#pragma once
// For the benchmark programs only: a repetition that cannot run (a peer that did not start, a
// socket that did not open) reports why as its error and the program goes on with the others.
// The benchmark library checks that every repetition of a benchmark ran the same number of
// iterations and aborts the whole program when one did not; a repetition that returns before
// its loop ran none, so this enters the loop, which the error ends at once, and the failed
// repetition counts as many iterations as the others.

#include <benchmark/benchmark.h>

#include <string>

namespace bench {

inline void Fail(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
  for (auto _ : state) {
  }
}

}  // namespace bench
