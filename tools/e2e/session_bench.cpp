// What a whole session costs and how late its audio comes: the Release vesk serving a simulated
// radio to the page, as in the end-to-end tests.
// - BM_SessionCpu: vesk's CPU time per second of a session (its /proc stat, less the simulated
//   FTDI library's own tasks inside it, given apart as simulation_cores), the user listening to
//   receiver 0, and the threads it keeps after the measurement (the fewest over a second, the
//   simulated library's left out); the audio frames a second of receiver 0 that reach the page
//   (100 are due), those whose counters never came, and the blocks and frames vesk's log says
//   it dropped on their way to the user meanwhile (the page only counts the frames then, so
//   that its decoding does not hold them up). Every setting the
//   figure depends on is checked in the answers (the radio's start streaming at the named rate,
//   the receiver count, the bandscope on with its lines coming), and a refused one fails the
//   repetition. Target: one receiver at its model's top rate under half of one core.
// - BM_AudioLatency: from the simulated radio's datagram with the start of a tone burst leaving
//   to the page receiving the frame whose audio holds it, both on the wall clock: median and p95
//   over the bursts, for Opus and PCM over one transport (relay or data channel). The page's
//   own decoder is left out: Chromium's takes one chunk at a time and, on a loaded core, holds
//   Opus frames long after they came, a delay of this page alone (the page hands it the frames
//   that came while it was busy as one chunk, so that it keeps up and every burst is found);
//   beside the figure, "opus_decoded_*" time the Opus bursts to the decoder's output.
// - BM_SecondSessionPlanning: the transforms' planning of two sessions in a row on one wisdom
//   cache, which begins empty: the second must start no planner child; and of ten sessions of
//   10 s in a row on another empty cache: their planner children's CPU at most 1.1 times that of
//   the first session's uninterrupted planning, and no child started twice with the same sizes.
// Run as root (the network namespace). vesk runs on BENCH_CPU, the radio, the relay and the
// page on BENCH_PEER_CPU, when they are set; BENCH_VESK names another build's vesk to measure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>

#include "bench/fail.hpp"
#include "bench/pin.hpp"
#include "bench/process.hpp"
#include "common/format.hpp"
#include "tools/e2e/session.hpp"

namespace {

using namespace tools::e2e;

constexpr const char* kZarnSerial = "QZR0500001";
constexpr const char* kZimiSerial = "QZR0200001";
constexpr auto kMeasure = 3s;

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

// The simulated USB device runs inside vesk, on tasks of this name.
constexpr std::string_view kSimulationTasks = "ftdisim";

struct Usage {
  double cpuSeconds = 0;
  double simulationSeconds = 0;
};

// The process's CPU seconds (its ended tasks included), less its simulation tasks, whose CPU
// seconds are given apart.
Usage usageOf(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  double ticks = statTicks(proc / "stat").second, simulation = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const auto [name, t] = statTicks(task.path() / "stat");
    if (name.starts_with(kSimulationTasks)) simulation += t;
  }
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(ticks - simulation) / tick, simulation / tick};
}

// One session: the radio, vesk (on BENCH_CPU) and the page, the user started and listening.
class Run {
 public:
  Run() { session_.veskProgram_ = bench::Program("BENCH_VESK", kVesk); }
  // rateIndex: the rate's place in the model's list, rateHz that rate, which the radio must be
  // streaming at once vesk started it.
  std::string Begin(bool zimi, double rateHz, int rateIndex, std::vector<std::string> env = {}) {
    bench::PinTo("BENCH_PEER_CPU");
    if (auto failure = session_.Open(); !failure.empty()) return failure;
    if (!zimi) {
      if (auto failure = session_.BeginFw93(0xFF01); !failure.empty()) return failure;
    }
    // The user first, as in the tests: vesk waits 20 s for its peer, which a browser starting on
    // a loaded core may take; the relay tells vesk only of users who arrive after it, so the
    // cloud tells it of this one once it is on the relay.
    page_ = std::make_unique<Page>(session_.UserUrl(), session_.relay_->ControlUrl());
    if (!page_->Ready()) return "the page has no WebCodecs";
    if (!page_->Step({{"op", "await_open"}, {"timeout", 30000}})["ok"]) {
      return "the page did not reach the relay";
    }
    bench::PinTo("BENCH_CPU");
    // vesk's warnings on its standard error, where the dropped blocks are counted, unless the
    // bench asks for more.
    if (std::ranges::none_of(env, [](const auto& e) { return e.starts_with("VESK_LOG_LEVEL="); })) {
      env.push_back("VESK_LOG_LEVEL=WARN");
    }
    vesk_ = zimi ? &session_.StartZimi(kZimiSerial, env) : &session_.StartVesk(kZarnSerial, env);
    bench::PinTo("BENCH_PEER_CPU");
    if (!session_.relay_->WaitConnected(20s)) return "vesk did not dial the relay";
    if (!session_.relay_->Event("peer-connected")) return "vesk was not told of its user";
    if (rateIndex > 0 && !Command("sample_rate", {{"value", rateIndex}})) return "no sample_rate";
    if (!Command("start")) return "no start";
    if (!page_->SetMode(0, 4, 100, 2900)) return "no USB";
    return awaitRadioRate(zimi, rateHz);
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
    const json answer = r.value("reply", json());
    if (!r.value("ok", false) || !answer.is_object()) return "no answer to audio_format " + codec;
    if (answer.value("codec", "") != codec || answer.contains("warning")) {
      return "audio_format " + codec + " refused: " + answer.dump();
    }
    return "";
  }
  // Receiver r on, once vesk's answer counts it among the channels; what failed otherwise.
  std::string EnableReceiver(int r) {
    const json reply = page_->Command("receiver_enable", {{"receiver", r}, {"enabled", true}},
                                      "receivers_state")["reply"];
    if (!reply.is_object()) return common::Sprintf("no answer to receiver_enable %d", r);
    if (reply.value("channels", 0) <= r) {
      return common::Sprintf("receiver %d refused: %s", r, reply.dump());
    }
    return "";
  }
  // The bandscope on, once vesk's answer says so and its lines reach the page.
  std::string EnableBandscope() {
    const json reply =
        page_->Command("bandscope_enable", {{"value", true}}, "bandscope_state")["reply"];
    if (!reply.is_object()) return "no answer to bandscope_enable";
    if (!reply.value("enabled", false)) return "bandscope refused: " + reply.dump();
    if (!page_->Step({{"op", "bandscope"}, {"timeout", 20000}})["ok"]) return "no bandscope lines";
    return "";
  }
  Page& Listener() { return *page_; }
  Session& Rig() { return session_; }
  pid_t Vesk() const { return vesk_->Pid(); }
  std::string VeskOutput() { return vesk_->Output(); }

 private:
  // Waits for the radio to stream at rateHz, as its last start (the USB receiver's control
  // word) names it.
  std::string awaitRadioRate(bool zimi, double rateHz) {
    double named = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      if (zimi) {
        for (const auto& w : session_.ZimiRecord()) {
          if (w.addr != tools::radiosim::kZimiControl) continue;
          named = (w.value & tools::radiosim::kZimiStreaming) == 0
                      ? 0
                      : tools::radiosim::ZimiRateHz(w.value & tools::radiosim::kZimiRateCodeMask);
        }
      } else if (session_.stream_->Sent() > 0) {
        named = session_.stream_->RateHz();
      }
      if (named == rateHz) return "";
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return common::Sprintf("the radio streams at %v Hz, not %v Hz", named, rateHz);
  }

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

// vesk's warnings of a block or frame of a receiver dropped on its way to the user: the start
// of each such line, one drop each, and the name its limiter gives to the count of the lines
// it left out ("<name>: 12 more lines like this left out").
struct DropSite {
  std::string_view line;
  std::string_view limiter;
};
constexpr DropSite kDropSites[] = {
    {"dropped udp packet from subscriber", "DataListener:Process:subscriber is full"},
    {"DataListenerFtdi:deliver:subscriber is full", "DataListenerFtdi:deliver:subscriber is full"},
    {"Receiver:distribute:rx audio is full", "Receiver:distribute:rx audio is full"},
    {"Receiver:distribute:sub rx audio is full", "Receiver:distribute:sub rx audio is full"},
    {"Receiver:distribute:rx spectrum is full", "Receiver:distribute:rx spectrum is full"},
    {"Rx:processAudio:audio buffer is full", "Rx:processAudio:audio buffer is full"},
    {"Rx:sendAudio:audio queue is full", "Rx:sendAudio:audio queue is full"},
    {"Spectrum output buffer is full", "Spectrum output buffer is full"},
};

// The drops that vesk's log lines (its standard error from VESK_LOG_LEVEL) tell of.
double droppedIn(std::string_view log) {
  constexpr std::string_view kLeftOut = " more lines like this left out";
  double drops = 0;
  while (!log.empty()) {
    const size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    // "time [LEVEL] file:line: message"
    const size_t at = line.find(": ");
    if (at == std::string_view::npos) continue;
    const std::string_view message = line.substr(at + 2);
    for (const DropSite& site : kDropSites) {
      if (message.starts_with(site.line)) {
        drops += 1;
      } else if (message.starts_with(site.limiter) && message.ends_with(kLeftOut)) {
        const std::string_view count = message.substr(
            site.limiter.size() + 2, message.size() - site.limiter.size() - 2 - kLeftOut.size());
        drops += std::atof(std::string(count).c_str());
      }
    }
  }
  return drops;
}

void BM_SessionCpu(benchmark::State& state, Load load) {
  Run run;
  if (auto failure = run.Begin(load.zimi, load.rateHz, load.rateIndex); !failure.empty()) {
    bench::Fail(state, failure);
    return;
  }
  for (int r = 1; r < load.receivers; ++r) {
    if (auto failure = run.EnableReceiver(r); !failure.empty()) {
      bench::Fail(state, failure);
      return;
    }
  }
  if (load.bandscope) {
    if (auto failure = run.EnableBandscope(); !failure.empty()) {
      bench::Fail(state, failure);
      return;
    }
  }
  // The audio flows before the measurement begins, and the limiters have told of the lines they
  // left out at the start (the USB transmitter's request queue fills before its task reads it).
  if (!run.Listener().Tone(500)["ok"]) {
    bench::Fail(state, "no audio");
    return;
  }
  std::this_thread::sleep_for(1100ms);
  double cores = 0, simulationCores = 0, framesPerSecond = 0, missing = 0;
  size_t logFrom = 0;
  for (auto _ : state) {
    logFrom = run.VeskOutput().size();
    const Usage before = usageOf(run.Vesk());
    const auto t0 = std::chrono::steady_clock::now();
    // The page counts the frames over the measurement on its own clock.
    const json frames = run.Listener().Step(
        {{"op", "frame_rate"},
         {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(kMeasure).count()}});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Usage after = usageOf(run.Vesk());
    cores = (after.cpuSeconds - before.cpuSeconds) / wall;
    simulationCores = (after.simulationSeconds - before.simulationSeconds) / wall;
    framesPerSecond = frames.value("perSecond", 0.0);
    missing = frames.value("missing", 0);
    state.SetIterationTime(wall);
  }
  const int threads = bench::FewestThreads(run.Vesk(), kSimulationTasks);
  // A limiter tells of the lines it left out once their second is over.
  std::this_thread::sleep_for(1100ms);
  state.counters["cores"] = cores;
  state.counters["threads"] = threads;
  if (load.zimi) state.counters["simulation_cores"] = simulationCores;
  state.counters["audio_frames_per_s"] = framesPerSecond;
  state.counters["audio_frames_missing"] = missing;
  state.counters["dropped_blocks"] = droppedIn(std::string_view(run.VeskOutput()).substr(logFrom));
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
BENCHMARK_CAPTURE(BM_SessionCpu, Fw93_192k_3rx, Load{false, 192000, 2, 3, false})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The bandscope takes a receiver's DDC: two receivers at most beside it.
BENCHMARK_CAPTURE(BM_SessionCpu, Fw93_384k_2rx_bandscope, Load{false, 384000, 3, 2, true})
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
  std::map<std::string, std::vector<double>> ms, decoded;
  std::string failure;
  for (auto _ : state) {
    ms.clear();
    decoded.clear();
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
      decoded[codec].push_back(onset.value("decodedMs", 0.0) - epochMs(*aired));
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
  // Beside the figure: when the page's decoder gave the Opus burst out.
  state.counters["opus_decoded_median_ms"] = percentile(decoded["opus"], 0.5);
  state.counters["opus_decoded_p95_ms"] = percentile(decoded["opus"], 0.95);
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

// The lines of vesk's log that tell of a planner's child process, and of the planner being done.
constexpr std::string_view kPlanningChild = "fft: planning ";
constexpr std::string_view kPlanningDone = "fft: every size asked for is on its best plan";

size_t linesWith(std::string_view log, std::string_view text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string_view::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Stand-ins for FFTW's tools, first on the path of the vesk sessions this process starts: each
// logs its arguments ("start <tool> <args>") and, once the real tool ended, the CPU seconds it
// took ("cpu <seconds>") to the file $BENCH_PLANNER_TRACE names, whichever session it outlived.
class PlannerTrace {
 public:
  explicit PlannerTrace(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "bin");
    for (const char* tool : {"fftw-wisdom", "fftwf-wisdom"}) {
      const fs::path path = dir_ / "bin" / tool;
      std::ofstream(path) << "#!/bin/sh\n"
                          << "echo \"start " << tool << " $*\" >>\"$BENCH_PLANNER_TRACE\"\n"
                          << "PATH=$BENCH_REAL_PATH " << tool
                          << " \"$@\"; rc=$?\n"
                          // Not in a pipe: a subshell's times leave its parent's children out.
                          << "times >\"$BENCH_PLANNER_TRACE.$$\"\n"
                          << "awk 'NR == 2 { split($1, u, \"m\"); split($2, s, \"m\");"
                          << " printf \"cpu %f\\n\", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'"
                          << " \"$BENCH_PLANNER_TRACE.$$\" >>\"$BENCH_PLANNER_TRACE\"\n"
                          << "rm -f \"$BENCH_PLANNER_TRACE.$$\"\n"
                          << "exit $rc\n";
      fs::permissions(path, fs::perms(0755));
    }
    const char* path = std::getenv("PATH");
    realPath_ = path ? path : "/usr/bin:/bin";
    // The sessions inherit this process's path, which the environment they are given cannot
    // replace.
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + realPath_).c_str(), 1);
  }
  ~PlannerTrace() { ::setenv("PATH", realPath_.c_str(), 1); }

  // The environment of a session whose children log to the trace of name.
  std::vector<std::string> Env(const std::string& name) const {
    return {"BENCH_PLANNER_TRACE=" + (dir_ / name).string(), "BENCH_REAL_PATH=" + realPath_};
  }
  // The children of that trace: the arguments of each started, and the CPU seconds of those
  // that ended.
  std::pair<std::vector<std::string>, double> Children(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::vector<std::string> started;
    double cpu = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("start ")) started.push_back(line.substr(6));
      if (line.starts_with("cpu ")) cpu += std::atof(line.c_str() + 4);
    }
    return {started, cpu};
  }
  // Whether every child of the trace has ended.
  bool AllEnded(const std::string& name) const {
    std::ifstream in(dir_ / name);
    int open = 0;
    for (std::string line; std::getline(in, line);) {
      open += line.starts_with("start ") ? 1 : line.starts_with("cpu ") ? -1 : 0;
    }
    return open == 0;
  }

 private:
  fs::path dir_;
  std::string realPath_;
};

// How many of the children were started with the arguments of one before them.
size_t repeated(std::vector<std::string> started) {
  std::ranges::sort(started);
  return std::ranges::unique(started).size();
}

// On a machine whose wisdom cache begins empty:
// - one session until its planner is done: the planning uninterrupted, "planning_s" long, its
//   children "first_children", their CPU "planning_cpu_s";
// - a second session on that cache, the same radio and listening, which starts on the cache's
//   plans and must start no child ("second_children");
// - on a second empty cache, kShortSessions sessions of kShortSession each in a row, as short
//   sessions on a new machine are, their last child waited for: their children's CPU
//   "short_cpu_s" at most 1.1 times planning_cpu_s, and no child started twice with the same
//   sizes ("short_repeats"), else the repetition fails.
void BM_SecondSessionPlanning(benchmark::State& state) {
  constexpr auto kPlanningLimit = 20min;
  constexpr int kShortSessions = 10;
  constexpr auto kShortSession = 10s;
  std::string pattern = (fs::temp_directory_path() / "vesk-wisdom-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    bench::Fail(state, "no wisdom folder");
    return;
  }
  const fs::path dir = pattern;
  const PlannerTrace trace(dir / "trace");
  const auto envOf = [&](const std::string& cache) {
    std::vector<std::string> env{"VESK_FFT_WISDOM_DIR=" + (dir / cache).string(),
                                 "VESK_LOG_LEVEL=INFO", "VESK_ICE_LOOPBACK=1"};
    const auto traced = trace.Env(cache);
    env.insert(env.end(), traced.begin(), traced.end());
    return env;
  };
  std::string failure;
  double planningSeconds = 0;
  size_t first = 0, second = 0;
  for (auto _ : state) {
    {
      Run run;
      failure = run.Begin(false, 48000, 0, envOf("whole"));
      const auto t0 = std::chrono::steady_clock::now();
      while (failure.empty() && linesWith(run.VeskOutput(), kPlanningDone) == 0) {
        if (std::chrono::steady_clock::now() - t0 > kPlanningLimit) {
          failure = "the first session's planner was not done in 20 minutes";
        }
        std::this_thread::sleep_for(100ms);
      }
      planningSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      first = linesWith(run.VeskOutput(), kPlanningChild);
    }
    if (!failure.empty()) break;
    {
      Run run;
      failure = run.Begin(false, 48000, 0, envOf("whole"));
      if (failure.empty() && !run.Listener().Tone(1000)["ok"])
        failure = "no audio in the second session";
      // Its transforms are all made by its first audio; a child would be asked for at once.
      std::this_thread::sleep_for(2s);
      second = linesWith(run.VeskOutput(), kPlanningChild);
    }
    for (int i = 0; i < kShortSessions && failure.empty(); ++i) {
      Run run;
      failure = run.Begin(false, 48000, 0, envOf("short"));
      std::this_thread::sleep_for(kShortSession);
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (failure.empty() && !trace.AllEnded("short")) {
      if (std::chrono::steady_clock::now() - t0 > kPlanningLimit) {
        failure = "the short sessions' last planner child did not end in 20 minutes";
      }
      std::this_thread::sleep_for(100ms);
    }
    state.SetIterationTime(planningSeconds);
  }
  const auto [whole, wholeCpu] = trace.Children("whole");
  const auto [shortChildren, shortCpu] = trace.Children("short");
  fs::remove_all(dir);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["planning_s"] = planningSeconds;
  state.counters["first_children"] = static_cast<double>(first);
  state.counters["second_children"] = static_cast<double>(second);
  state.counters["planning_cpu_s"] = wholeCpu;
  state.counters["short_cpu_s"] = shortCpu;
  state.counters["short_children"] = static_cast<double>(shortChildren.size());
  state.counters["short_repeats"] = static_cast<double>(repeated(shortChildren));
  if (second != 0) {
    state.SkipWithError(
        common::Sprintf("the second session started %v planner children", second).c_str());
  } else if (repeated(shortChildren) != 0) {
    state.SkipWithError(
        common::Sprintf("the short sessions started %v children twice", repeated(shortChildren))
            .c_str());
  } else if (wholeCpu <= 0) {
    state.SkipWithError("the stand-ins timed no CPU of the uninterrupted planning");
  } else if (shortCpu > 1.1 * wholeCpu) {
    state.SkipWithError(common::Sprintf("the short sessions' children took %v s of CPU, more "
                                        "than 1.1 times the %v s of one planning",
                                        shortCpu, wholeCpu)
                            .c_str());
  }
}
// Minutes of planning: one repetition is the figure.
BENCHMARK(BM_SecondSessionPlanning)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
