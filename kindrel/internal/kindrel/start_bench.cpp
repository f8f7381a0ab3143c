#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "common/testing.hpp"
#include "kindrel/internal/kindrel/kindrel.hpp"
#include "kindrel/internal/kindrel/vesk/launcher.hpp"

namespace kindrel::kindrel {
namespace {

namespace commands = client::cloud::commands;

const models::LockableDevice kDevice{"QZR0500001", "127.0.0.1", "50001"};

// The registry of one device; a test waits on its busy mark.
class oneDevice final : public models::Registry {
 public:
  std::vector<models::LockableDevice> Scan(const common::Context&) override { return {kDevice}; }
  std::vector<models::LockableDevice> GetLastDevices() override { return {kDevice}; }
  void SetStarted(const std::string&, bool started) override { busy.Set(started); }
  bool IsStarted(const std::string&) override { return busy.Get(); }
  bool IsBanned(const std::string&) override { return false; }
  std::vector<std::string> BanAll(const std::vector<std::string>&) override { return {}; }
  common::testing::Watched<bool> busy{false};
};

// The cloud link as far as the coordinator sees it: commands arrive in Received.
class commandsOnly final : public client::cloud::Communicator {
 public:
  void StartConnect(const common::Context&) override {}
  void WriteMessage(const commands::Transmitted&) override {}
  common::Chan<commands::Incoming>& Received() override { return received; }
  common::Feed<client::cloud::LinkState>& StateChannel() override { return states; }
  common::Chan<commands::Incoming> received{64};
  common::Feed<client::cloud::LinkState> states;
};

// From a "start-connection" handed over by the cloud client to the vesk process running with its
// sealed start file (the busy mark set after the spawn): the ban and busy checks, the seal, the
// temporary file and the start of the real vesk binary. The stop of each session is not timed.
void BM_StartConnectionToRunningVesk(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "start-bench";
  std::filesystem::create_directories(dir);
  ::setenv("VESK_KEY_FILE", (dir / "start.key").c_str(), 1);
  auto registry = std::make_shared<oneDevice>();
  // A path rather than a concatenation: GCC 12 at -O2 warns falsely on the moved temporary.
  const std::filesystem::path program = std::filesystem::path(VESK_BINARY_DIR) / "bin" / "vesk";
  auto runner = std::make_shared<vesk::Runner>(
      registry, std::make_shared<vesk::Vesk>(program.string()), vesk::LoadStartKey());
  service::events::Broadcaster broadcaster;
  // A plain start never asks the sharing check.
  auto start = std::make_shared<StartHandler>(runner, nullptr, registry, registry);
  auto ban = std::make_shared<BanHandler>(registry, runner, broadcaster);
  auto link = std::make_shared<commandsOnly>();
  Kindrel coordinator(link, registry, nullptr, start, ban);
  coordinator.Start(common::Context());
  commands::Start command;
  command.DeviceId = kDevice.Serial;
  command.Url = "ws://127.0.0.1:1/vesk";
  for (auto _ : state) {
    link->received.TrySend(command);
    if (!registry->busy.Await([](bool b) { return b; })) {
      state.SkipWithError("vesk did not start");
      break;
    }
    state.PauseTiming();
    (void)runner->Stop(kDevice.Serial);
    (void)registry->busy.Await([](bool b) { return !b; });
    state.ResumeTiming();
  }
  ::unsetenv("VESK_KEY_FILE");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartConnectionToRunningVesk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kindrel::kindrel
