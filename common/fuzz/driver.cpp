// Runs a fuzz entry point (LLVMFuzzerTestOneInput) under the test build's sanitizers: every
// file of the seed corpus, then a fixed number of inputs that are either random or mutations of
// the seeds, from a fixed seed so a failing run repeats. A crash or sanitizer report ends the
// process with an error; a generated input being run is kept in <fuzzer>.last-input meanwhile,
// and an abort (an entry point's own check, a sanitizer report with abort_on_error, an uncaught
// exception) names the file it ran on, so a replay of many files says which one failed.
//   <fuzzer> [--corpus DIR] [--runs N] [--seed S] [FILE...]
// A missing or empty corpus directory is an error: a seedless run would pass while testing
// almost nothing.
// `make fuzz` builds the same driver for AFL++ (VESK_FUZZ_AFL): started by afl-fuzz, it runs the
// corpus and files given once as a warm-up in each new process and then takes its inputs from
// AFL++'s shared memory in a persistent loop, many inputs per process; started by hand, it runs
// the files given as above (`<fuzzer> --runs 0 FILE` repeats a finding).

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz/entry.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the input being run, so a crash leaves it behind for reproduction.
std::string lastInputPath = "fuzz-last-input";

void Remember(const Bytes& input) {
  std::ofstream out(lastInputPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()),
            static_cast<std::streamsize>(input.size()));
}

// The file that holds the input being run, for the abort handler, which may only copy bytes.
char runningFile[4096];

void SetRunningFile(const std::string& path) {
  const size_t n = std::min(path.size(), sizeof runningFile - 1);
  std::memcpy(runningFile, path.data(), n);
  runningFile[n] = '\0';
}

void NameRunningFile(int) {
  const std::string_view parts[] = {"\nfuzz: failed on ", runningFile, "\n"};
  for (std::string_view part : parts) {
    while (runningFile[0] != '\0' && !part.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, part.data(), part.size());
      if (n <= 0) break;
      part.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

// An input and the file it came from; generated inputs live in lastInputPath while they run.
struct Input {
  std::string file;
  Bytes bytes;
};

void Run(const Input& input) {
  SetRunningFile(input.file.empty() ? lastInputPath : input.file);
  if (input.file.empty()) Remember(input.bytes);
  // A copy of exactly the input's size, so reading past its end is a sanitizer error.
  const Bytes& bytes = input.bytes;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  runningFile[0] = '\0';  // what fails from here on (a leak found at exit) is no input's
}

Bytes Mutate(Bytes in, std::mt19937_64& rng) {
  static const uint8_t interesting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe, 0x10, 0x40};
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 7) {
      case 0:
        if (!in.empty()) in[pick(in.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!in.empty()) in[pick(in.size())] = interesting[rng() % sizeof interesting];
        break;
      case 2:
        if (!in.empty()) in.resize(pick(in.size()));
        break;
      case 3:
        in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 4:
        if (!in.empty()) in.erase(in.begin() + static_cast<long>(pick(in.size())));
        break;
      case 5: {
        if (in.empty()) break;
        size_t from = pick(in.size());
        size_t len = 1 + pick(std::min<size_t>(64, in.size() - from));
        Bytes chunk(in.begin() + static_cast<long>(from),
                    in.begin() + static_cast<long>(from + len));
        in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), chunk.begin(), chunk.end());
        break;
      }
      default:
        if (in.size() >= 4) {
          size_t at = pick(in.size() - 3);
          uint32_t v = static_cast<uint32_t>(rng());
          std::memcpy(&in[at], &v, 4);
        }
    }
  }
  if (in.size() > (1u << 20)) in.resize(1u << 20);
  return in;
}

Bytes Random(std::mt19937_64& rng) {
  // Mostly short inputs, now and then a long one.
  size_t len = rng() % 4 == 0 ? rng() % 8192 : rng() % 128;
  Bytes out(len);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

#ifdef VESK_FUZZ_AFL
}  // namespace

// AFL++'s runtime (afl-compiler-rt.o). afl-fuzz finds the two marks in the binary and then
// waits for the forkserver that __afl_manual_init starts, and hands over inputs in memory.
extern "C" {
int __afl_persistent_loop(unsigned int max);
void __afl_manual_init();
extern unsigned char* __afl_fuzz_ptr;
extern unsigned int* __afl_fuzz_len;
int __afl_sharedmem_fuzzing = 1;
__attribute__((used)) const char kAflPersistentMark[] = "##SIG_AFL_PERSISTENT##";
__attribute__((used)) const char kAflDeferredMark[] = "##SIG_AFL_DEFER_FORKSRV##";
}

namespace {

// Inputs per process before the forkserver starts a fresh one, so state an entry point keeps
// between inputs cannot drift for long.
constexpr unsigned kInputsPerProcess = 10000;

bool UnderAfl() { return std::getenv("__AFL_SHM_ID") != nullptr; }

// Set-up that an entry point does on first use (a fixture in a static, a table, the threads of
// a loopback peer, none of which may be made before the fork) happens in the warm-up of each new
// process, so it never counts as coverage of the first input that process takes: AFL++ would
// see the same input take other paths as the first of a process than later, and call the
// entry point unstable. The persistent loop clears the map before the first input.
int RunUnderAfl(const std::vector<Input>& warmUp) {
  __afl_manual_init();
  for (const Input& input : warmUp) Run(input);
  while (__afl_persistent_loop(kInputsPerProcess)) {
    LLVMFuzzerTestOneInput(__afl_fuzz_ptr, *__afl_fuzz_len);
  }
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string corpusDir;
  long runs = 2000;
  uint64_t seed = 20261215;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--corpus" && i + 1 < argc)
      corpusDir = argv[++i];
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::atol(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc)
      seed = std::strtoull(argv[++i], nullptr, 10);
    else
      files.emplace_back(arg);
  }
  lastInputPath = std::filesystem::path(argv[0]).filename().string() + ".last-input";
  std::vector<std::filesystem::path> paths;
  if (!corpusDir.empty()) {
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(corpusDir, error)) {
      if (e.is_regular_file()) paths.push_back(e.path());
    }
    if (paths.empty()) {
      std::fprintf(stderr, "fuzz: no seed files in %s%s%s\n", corpusDir.c_str(), error ? ": " : "",
                   error ? error.message().c_str() : "");
      return 2;
    }
    std::sort(paths.begin(), paths.end());
  }
  paths.insert(paths.end(), files.begin(), files.end());
  std::vector<Input> seeds;
  for (const auto& p : paths) seeds.push_back({p.string(), ReadFile(p)});
#ifdef VESK_FUZZ_AFL
  if (UnderAfl()) return RunUnderAfl(seeds);
#endif

  std::signal(SIGABRT, NameRunningFile);
  for (const Input& s : seeds) Run(s);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) {
    if (!seeds.empty() && rng() % 4 != 0)
      Run({"", Mutate(seeds[rng() % seeds.size()].bytes, rng)});
    else
      Run({"", Random(rng)});
  }
  if (runs > 0) std::remove(lastInputPath.c_str());
  std::printf("fuzz: %zu seeds and %ld generated inputs, no crash\n", seeds.size(), runs);
  return 0;
}
