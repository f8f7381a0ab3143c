// For the benchmark programs only: Debian's benchmark library (1.7.1) computes the median and
// the other aggregates of a benchmark's repetitions with the statistics its first repetition
// names, and leaves them unset in a repetition that failed (SkipWithError). A benchmark whose
// first repetition failed and two or more later ones ran then ends the whole program on a null
// pointer, the figures of every benchmark still to run lost with it; which repetition fails
// first is a matter of the machine's load, so it happened now and then. The library calls its
// aggregation through its own exported symbol, so this definition in the program takes its
// place: it hands the library's a copy whose first repetition is one that ran. The aggregates
// do not depend on the order (the library leaves the failed repetitions out of them).

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace benchmark {

std::vector<BenchmarkReporter::Run> ComputeStats(
    const std::vector<BenchmarkReporter::Run>& reports);

std::vector<BenchmarkReporter::Run> ComputeStats(
    const std::vector<BenchmarkReporter::Run>& reports) {
  using Aggregate =
      std::vector<BenchmarkReporter::Run> (*)(const std::vector<BenchmarkReporter::Run>&);
  static const auto library = reinterpret_cast<Aggregate>(::dlsym(
      RTLD_NEXT, "_ZN9benchmark12ComputeStatsERKSt6vectorINS_17BenchmarkReporter3RunESaIS2_EE"));
  if (library == nullptr) {
    std::fputs("bench: the benchmark library has no aggregation to call\n", stderr);
    std::abort();
  }
  const auto ran = std::ranges::find_if(
      reports, [](const BenchmarkReporter::Run& run) { return !run.error_occurred; });
  if (ran == reports.begin() || ran == reports.end()) return library(reports);
  std::vector<BenchmarkReporter::Run> reordered(reports);
  std::iter_swap(reordered.begin(), reordered.begin() + (ran - reports.begin()));
  return library(reordered);
}

}  // namespace benchmark
