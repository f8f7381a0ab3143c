#include <benchmark/benchmark.h>

#include <filesystem>

#include "common/format.hpp"
#include "kindrel/internal/settings/settings.hpp"

namespace kindrel::settings {
namespace {

// One lock saved into a file that holds 20,000 bans: the whole file read, decoded, encoded and
// replaced (synced and renamed). Real time per write.
void BM_LockSavedBeside20000Bans(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "settings-bench";
  std::filesystem::create_directories(dir);
  Settings s((dir / "settings.json").string());
  std::vector<models::LockableDevice> bans;
  for (int i = 0; i < 20000; ++i) {
    bans.push_back({common::Sprintf("QZR05%09d", i), "", "", false, false, true});
  }
  if (!s.SetBannedDevices(bans)) state.SkipWithError("the bans were not saved");
  const std::vector<models::LockableDevice> locked{
      {"QZR06123400001", "127.0.0.1", "50002", false, true, false}};
  bool on = false;
  for (auto _ : state) {
    on = !on;
    if (!s.SetBlockedDevices(on ? locked : std::vector<models::LockableDevice>{})) {
      state.SkipWithError("the lock was not saved");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LockSavedBeside20000Bans)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kindrel::settings
