// The updater's two heavy steps, in MB/s of the archive: the download with its digest of a
// release archive from the fake cloud over loopback HTTPS (the cloud is a Node process on another
// core, so the figure is real time; the "MB" counter reads in MB/s), and the unpacking of one
// executable from a tar.gz and a zip archive. BENCH_UPDATE_MIB (256) sets the size of the archive
// and of the entry.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/fail.hpp"
#include "kindrel/internal/updater/archive.hpp"
#include "kindrel/internal/updater/archive_testing.hpp"
#include "kindrel/internal/updater/check.hpp"
#include "tools/fakecloud/fake_cloud.hpp"

namespace kindrel::updater {
namespace {

int64_t benchBytes() {
  const char* v = std::getenv("BENCH_UPDATE_MIB");
  int64_t mib = v != nullptr ? std::atoll(v) : 256;
  return (mib > 0 ? mib : 256) << 20;
}

// Bytes that compress about as well as a program does: four bits of noise each.
std::string programLike(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>((x >> 24) & 0x0F);
  }
  return bytes;
}

void setRate(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MB"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                            benchmark::Counter::kIsRate);
}

void BM_DownloadWithDigest(benchmark::State& state) {
  const int64_t size = benchBytes();
  testing::TempDir dir;
  testing::WriteFile(dir / "archive", programLike(size));
  tools::fakecloud::FakeCloud cloud;
  if (!cloud.Start("key")) return bench::Fail(state, "fake cloud did not start");
  auto info = cloud.Artifact("bench", dir / "archive");
  auto base = APIBase(cloud.Url());
  if (!info || !base) return bench::Fail(state, "no artifact");
  api a = newAPI(*base, tools::fakecloud::FakeCloud::CaPem());
  Release r;
  r.version = "2.0.1";
  r.artifactId = "bench";
  r.size = info->size;
  r.sha256 = info->sha256;
  Progress downloaded;
  for (auto _ : state) {
    if (auto st = a.download(common::Context(), dir / "build", downloaded, r); !st) {
      return state.SkipWithError(st.error().Message().c_str());
    }
  }
  setRate(state, size);
}
BENCHMARK(BM_DownloadWithDigest)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExtractEntry(benchmark::State& state) {
  const auto format = static_cast<testing::Format>(state.range(0));
  const int64_t size = benchBytes();
  testing::TempDir dir;
  std::string archive = testing::WriteArchive(
      dir.Path(), format, {{"release/kindrel", programLike(size)}, {"release/README", "r"}});
  std::string staging = dir / "staging";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(staging);
    std::filesystem::create_directory(staging);
    state.ResumeTiming();
    auto staged = extract(common::Context(), archive, archiveKind(archive), staging);
    if (!staged) return state.SkipWithError(staged.error().Message().c_str());
  }
  setRate(state, size);
  state.SetLabel(testing::FormatName(format));
}
BENCHMARK(BM_ExtractEntry)
    ->Arg(static_cast<int>(testing::Format::TarGz))
    ->Arg(static_cast<int>(testing::Format::Zip))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kindrel::updater
