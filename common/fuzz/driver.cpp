// Runs a fuzz entry point (LLVMFuzzerTestOneInput) under the test build's sanitizers: every
// file of the seed corpus, then a fixed number of inputs that are either random or mutations of
// the seeds, from a fixed seed so a failing run repeats. A crash or sanitizer report ends the
// process with an error; a generated input being run is kept in <fuzzer>.last-input meanwhile.
//   <fuzzer> [--corpus DIR] [--runs N] [--seed S] [FILE...]
// A missing or empty corpus directory is an error: a seedless run would pass while testing
// almost nothing.
// `make fuzz` builds the same driver for AFL++ (VESK_FUZZ_AFL): started by afl-fuzz, it takes
// its inputs from AFL++'s shared memory in a persistent loop, many inputs per process; started
// by hand, it runs the files given as above (`<fuzzer> --runs 0 FILE` repeats a finding).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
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

// Inputs read from files are on disk already; only generated ones are kept.
void Run(const Bytes& input, bool generated) {
  if (generated) Remember(input);
  // A copy of exactly the input's size, so reading past its end is a sanitizer error.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(exact.get(), input.size());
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

int RunUnderAfl() {
  __afl_manual_init();
  while (__afl_persistent_loop(kInputsPerProcess)) {
    LLVMFuzzerTestOneInput(__afl_fuzz_ptr, *__afl_fuzz_len);
  }
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef VESK_FUZZ_AFL
  if (UnderAfl()) return RunUnderAfl();
#endif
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
  std::vector<Bytes> seeds;
  if (!corpusDir.empty()) {
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(corpusDir, error)) {
      if (e.is_regular_file()) entries.push_back(e.path());
    }
    if (entries.empty()) {
      std::fprintf(stderr, "fuzz: no seed files in %s%s%s\n", corpusDir.c_str(), error ? ": " : "",
                   error ? error.message().c_str() : "");
      return 2;
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) seeds.push_back(ReadFile(p));
  }
  for (const auto& p : files) seeds.push_back(ReadFile(p));

  for (const Bytes& s : seeds) Run(s, false);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) {
    if (!seeds.empty() && rng() % 4 != 0)
      Run(Mutate(seeds[rng() % seeds.size()], rng), true);
    else
      Run(Random(rng), true);
  }
  if (runs > 0) std::remove(lastInputPath.c_str());
  std::printf("fuzz: %zu seeds and %ld generated inputs, no crash\n", seeds.size(), runs);
  return 0;
}
