// A ZarnFw93 against the simulated radio over loopback with the secure channel: the time from
// Start to the last frame of the replay arriving at the radio (the session re-opened, the
// reference and start commands answered, every stored setting sent), and from SetFrequency
// while streaming to its command 5 at the radio. Median and 99th percentile of the wall time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/fail.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "vesk/internal/device/drivers/fw93/fw93.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"

namespace {

using namespace vesk::device::drivers;
using Clock = std::chrono::steady_clock;

class Rig {
 public:
  Rig() {
    tools::radiosim::Fw93RadioConfig c;
    c.secure = tools::radiosim::TestSecureConfig();
    secrets_ = "/tmp/fw93-bench-" + std::to_string(::getpid()) + ".secrets";
    ok_ = tools::radiosim::WriteSecretsFile(secrets_, c.product, c.secure);
    ::setenv("VESK_DEVICE_SECRETS", secrets_.c_str(), 1);
    radio_ = std::make_unique<tools::radiosim::Fw93Radio>(c);
    ok_ = ok_ && radio_->Start();
    DeviceInfo d;
    d.ip = "127.0.0.1";
    d.port = std::to_string(radio_->Port());
    if (ok_) {
      auto made = fw93::ConstructZarnFw93(common::Context::Background(), outbox_, d);
      ok_ = made.has_value();
      if (ok_) zarn_ = std::move(made->driver);
    }
  }
  ~Rig() {
    if (zarn_) zarn_->Close();
    zarn_.reset();
    radio_->Stop();
    ::unlink(secrets_.c_str());
  }
  bool Ok() const { return ok_; }
  fw93::ZarnFw93& Zarn() { return *zarn_; }
  tools::radiosim::SessionRadio& Radio() { return radio_->Session(); }

 private:
  bool ok_ = false;
  std::string secrets_;
  vesk::device::outbox::Outbox outbox_;
  std::unique_ptr<tools::radiosim::Fw93Radio> radio_;
  std::shared_ptr<fw93::ZarnFw93> zarn_;
};

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_StartToLastReplayFrame(benchmark::State& state) {
  Rig rig;
  if (!rig.Ok()) {
    bench::Fail(state, "rig did not open");
    return;
  }
  std::vector<double> us;
  size_t starts = rig.Radio().Count(19);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.Zarn().Start();
    // The replay of a Zarn without keyer or thermostat settings ends with command 19.
    if (!rig.Radio().AwaitCount(19, ++starts)) {
      state.SkipWithError("replay did not arrive");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    rig.Zarn().Stop();
    state.ResumeTiming();
  }
  Report(state, us);
}
BENCHMARK(BM_StartToLastReplayFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SetFrequencyToCommand5(benchmark::State& state) {
  Rig rig;
  if (!rig.Ok()) {
    bench::Fail(state, "rig did not open");
    return;
  }
  rig.Zarn().Start();
  std::vector<double> us;
  size_t sent = rig.Radio().Count(5);
  double hz = 7'000'000;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.Zarn().SetFrequency(0, hz += 10);
    if (!rig.Radio().AwaitCount(5, ++sent)) {
      state.SkipWithError("command 5 did not arrive");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us);
}
BENCHMARK(BM_SetFrequencyToCommand5)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
