// What a whole session costs and how late its audio comes: the Release vesk serving a simulated
// radio to the page, as in the end-to-end tests.
// - BM_SessionCpu: vesk's CPU time per second of a session (its /proc stat, less the simulated
//   FTDI library's own tasks inside it), the user listening to receiver 0, and its threads at
//   the end of the measurement. Target: one receiver at its model's top rate under half of one
//   core.
// - BM_AudioLatency: from the simulated radio's datagram with the start of a tone burst leaving
//   to the page receiving the frame whose audio holds it, both on the wall clock: median and p95
//   over the bursts, for Opus and PCM over one transport (relay or data channel). The page's
//   own decoder is left out: Chromium's takes one frame at a time and, on a loaded core, holds
//   Opus frames for up to seconds after they came, a delay of this page alone.
// Run as root (the network namespace). vesk runs on BENCH_CPU, the radio, the relay and the
// page on BENCH_PEER_CPU, when they are set.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>

#include "bench/fail.hpp"
#include "common/format.hpp"
#include "tools/e2e/session.hpp"

namespace {

using namespace tools::e2e;

constexpr const char* kZarnSerial = "QZR0500001";
constexpr const char* kZimiSerial = "QZR0200001";
constexpr auto kMeasure = 3s;

// Makes the calling task (and what it starts from now on) run on the core the variable names.
void pinTo(const char* variable) {
  const char* cpu = std::getenv(variable);
  if (cpu == nullptr) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(std::atoi(cpu), &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// User and system time of a /proc stat file, in clock ticks; the task's name with it.
std::pair<std::string, double> statTicks(const fs::path& file) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {"", 0};
  // After the name: state, then ten fields before utime and stime.
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 0; i < 11; ++i) rest >> field;
  double user = 0, system = 0;
  rest >> user >> system;
  return {text.substr(open + 1, close - open - 1), user + system};
}

struct Usage {
  double cpuSeconds = 0;
  int threads = 0;
};

// The process's CPU seconds (its ended tasks included) and its threads, less its "ftdisim" tasks
// (the simulated USB device runs inside the process).
Usage usageOf(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  double ticks = statTicks(proc / "stat").second;
  int threads = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const auto [name, t] = statTicks(task.path() / "stat");
    if (name.starts_with("ftdisim")) {
      ticks -= t;
    } else {
      ++threads;
    }
  }
  return {ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)), threads};
}

// One session: the radio, vesk (on BENCH_CPU) and the page, the user started and listening.
class Run {
 public:
  // rateIndex: the rate's place in the model's list; 0 keeps the first.
  std::string Begin(bool zimi, double rateHz, int rateIndex, std::vector<std::string> env = {}) {
    pinTo("BENCH_PEER_CPU");
    if (auto failure = session_.Open(); !failure.empty()) return failure;
    if (!zimi) {
      if (auto failure = session_.BeginFw93(0xFF01, 120, 5, rateHz); !failure.empty()) {
        return failure;
      }
    }
    pinTo("BENCH_CPU");
    vesk_ = zimi ? &session_.StartZimi(kZimiSerial, env) : &session_.StartVesk(kZarnSerial, env);
    pinTo("BENCH_PEER_CPU");
    if (!session_.relay_->WaitConnected(20s)) return "vesk did not dial the relay";
    page_ = std::make_unique<Page>(session_.UserUrl(), session_.relay_->ControlUrl());
    if (!page_->Ready()) return "the page has no WebCodecs";
    if (!page_->Step({{"op", "await_open"}})["ok"]) return "the page did not reach the relay";
    if (rateIndex > 0 && !Command("sample_rate", {{"value", rateIndex}})) return "no sample_rate";
    if (!Command("start")) return "no start";
    if (!page_->SetMode(0, 4, 100, 2900)) return "no USB";
    return "";
  }
  ~Run() {
    if (vesk_ != nullptr) {
      ::kill(vesk_->Pid(), SIGTERM);
      vesk_->Wait(10s);
    }
    page_.reset();
    session_.Close();
  }

  // The user link moves to the data channel as the cloud orders it: vesk dials, the page offers
  // through the relay, and switch_transport is repeated until vesk sends over the channel (the
  // engine takes it once its dialer returned).
  std::string ToDataChannel() {
    // vesk waits 2 s for the offer after start_p2p; a page slow to make one tries again.
    bool open = false;
    for (int attempt = 0; attempt < 3 && !open; ++attempt) {
      if (!session_.relay_->Event("start_p2p")) return "no start_p2p";
      open = page_->Step({{"op", "p2p"}, {"timeout", 8000}}).value("ok", false);
    }
    if (!open) return "the data channel did not open";
    page_->Step({{"op", "transport"}, {"transport", "p2p"}});
    for (int i = 0; i < 50; ++i) {
      if (!session_.relay_->Event("switch_transport", R"({"transport":"p2p"})")) break;
      std::this_thread::sleep_for(100ms);
      if (page_->Step({{"op", "stats"}}).value("channelMessages", 0) > 0) return "";
    }
    return "vesk did not move to the data channel";
  }

  bool Command(const std::string& event, json data = nullptr) {
    return page_->Command(event, std::move(data))["ok"];
  }
  // Receiver 0's main audio in codec at 48 kHz mono, once vesk's answer says it took it; what
  // failed otherwise.
  std::string AudioFormat(const std::string& codec) {
    const json r =
        page_->Command("audio_format",
                       {{"receiver", 0}, {"codec", codec}, {"sample_rate", 48000}, {"channels", 1}},
                       "audio_format");
    const json& answer = r["reply"];
    if (!r.value("ok", false) || !answer.is_object()) return "no answer to audio_format " + codec;
    if (answer.value("codec", "") != codec || answer.contains("warning")) {
      return "audio_format " + codec + " refused: " + answer.dump();
    }
    return "";
  }
  Page& Listener() { return *page_; }
  Session& Rig() { return session_; }
  pid_t Vesk() const { return vesk_->Pid(); }

 private:
  Session session_;
  VeskChild* vesk_ = nullptr;
  std::unique_ptr<Page> page_;
};

struct Load {
  bool zimi;
  double rateHz;
  int rateIndex;
  int receivers;
  bool bandscope;
};

void BM_SessionCpu(benchmark::State& state, Load load) {
  Run run;
  if (auto failure = run.Begin(load.zimi, load.rateHz, load.rateIndex); !failure.empty()) {
    bench::Fail(state, failure);
    return;
  }
  for (int r = 1; r < load.receivers; ++r) {
    run.Command("receiver_enable", {{"receiver", r}, {"enabled", true}});
  }
  if (load.bandscope) run.Command("bandscope_enable", {{"value", true}});
  // The audio flows before the measurement begins.
  if (!run.Listener().Tone(500)["ok"]) {
    bench::Fail(state, "no audio");
    return;
  }
  double cores = 0;
  int threads = 0;
  for (auto _ : state) {
    const double cpu0 = usageOf(run.Vesk()).cpuSeconds;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Usage after = usageOf(run.Vesk());
    cores = (after.cpuSeconds - cpu0) / wall;
    threads = after.threads;
    state.SetIterationTime(wall);
  }
  state.counters["cores"] = cores;
  state.counters["threads"] = threads;
  state.SetLabel(load.receivers == 1 ? "target: one receiver at the top rate below 0.5 cores" : "");
}

BENCHMARK_CAPTURE(BM_SessionCpu, Fw93_48k_1rx, Load{false, 48000, 0, 1, false})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SessionCpu, Fw93_768k_1rx, Load{false, 768000, 4, 1, false})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SessionCpu, Fw93_192k_3rx_bandscope, Load{false, 192000, 2, 3, true})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SessionCpu, PirelZimi_3072k_1rx, Load{true, 3072000, 7, 1, false})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double epochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// A burst is the carrier coming on after a silence. The bursts alternate between Opus and PCM
// in one session, so that both codecs meet the machine's load alike; a repetition in which
// Opus comes more than twice as late as PCM fails.
void BM_AudioLatency(benchmark::State& state, bool dataChannel) {
  constexpr int kBurstsPerCodec = 10;
  constexpr std::array<std::pair<const char*, int>, 2> kCodecs{{{"opus", 1}, {"pcm", 3}}};
  Run run;
  if (auto failure = run.Begin(false, 48000, 0, {"VESK_ICE_LOOPBACK=1"}); !failure.empty()) {
    bench::Fail(state, failure);
    return;
  }
  if (auto failure = dataChannel ? run.ToDataChannel() : ""; !failure.empty()) {
    bench::Fail(state, failure);
    return;
  }
  // The gain regulation a user's application turns on: the burst comes at the regulated level.
  run.Command(
      "agc_params",
      {{"receiver", 0}, {"attack", 2}, {"decay", 300}, {"hang_time", 100}, {"enabled", true}});
  auto& source = *run.Rig().source_;
  // The silence is all zeros; the regulated tone stands far above this.
  constexpr double kThreshold = 0.01;
  std::map<std::string, std::vector<double>> ms;
  std::string failure;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 2 * kBurstsPerCodec && failure.empty(); ++i) {
      const auto [codec, number] = kCodecs[static_cast<size_t>(i) % kCodecs.size()];
      source.SetCarrier(kTunedHz + kToneHz, CarrierModulation::Off);
      failure = run.AudioFormat(codec);
      std::this_thread::sleep_for(500ms);
      const double since = epochMs(std::chrono::system_clock::now());
      source.SetCarrier(kTunedHz + kToneHz, CarrierModulation::None);
      const json onset = run.Listener().Step({{"op", "onset"},
                                              {"receiver", 0},
                                              {"codec", number},
                                              {"sinceMs", since},
                                              {"threshold", kThreshold}});
      const auto aired = source.AiredAt();
      if (!onset.value("ok", false) || !aired) continue;
      ms[codec].push_back(onset.value("atMs", 0.0) - epochMs(*aired));
    }
    state.SetIterationTime(static_cast<double>(2 * kBurstsPerCodec) * 0.5);
  }
  for (const auto& [codec, number] : kCodecs) {
    if (failure.empty() && ms[codec].empty())
      failure = common::Sprintf("no %s burst arrived", codec);
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (const auto& [codec, number] : kCodecs) {
    state.counters[std::string(codec) + "_median_ms"] = percentile(ms[codec], 0.5);
    state.counters[std::string(codec) + "_p95_ms"] = percentile(ms[codec], 0.95);
    state.counters[std::string(codec) + "_bursts"] = static_cast<double>(ms[codec].size());
  }
  const double opus = percentile(ms["opus"], 0.5), pcm = percentile(ms["pcm"], 0.5);
  if (opus > 2 * pcm) {
    state.SkipWithError(common::Sprintf("Opus came %v ms late, more than twice PCM's %v ms",
                                        std::round(opus), std::round(pcm))
                            .c_str());
  }
}

BENCHMARK_CAPTURE(BM_AudioLatency, relay, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AudioLatency, channel, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
