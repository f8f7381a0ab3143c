#include "vesk/internal/fftplans/plans.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing.hpp"
#include "vesk/internal/fftplans/wisdom_cache.hpp"

extern char** environ;

namespace vesk::fftplans {
namespace {

template <typename T>
std::vector<std::complex<T>> randomBlock(int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::vector<std::complex<T>> v(static_cast<size_t>(n));
  for (auto& x : v) x = {static_cast<T>(g(rng)), static_cast<T>(g(rng))};
  return v;
}

template <typename T>
double maxDiff(const std::vector<std::complex<T>>& a, const std::vector<std::complex<T>>& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, double(std::abs(a[i] - b[i])));
  return d;
}

// A size no other test plans starts estimated; once planning is on, its next Plans asks the
// background planner (FFTW's fftw-wisdom or fftwf-wisdom, a child process) for it, and the
// measured plan and then the patient one replace the estimated one while another owner keeps
// transforming. Every output, whichever plan made it, is the estimated plan's to within 1e-12 of
// full scale in double precision (1e-5 in single). The sizes are small, mixed-radix and
// power-of-two-times-odd: the planner's child runs at the lowest priority and on a busy machine
// gets a sliver of a core, so it must have little to plan.
template <typename T>
void checkBetterPlansGiveTheSameOutput(int64_t n, double relativeTolerance) {
  const auto transformed = [](const Plans<T>& p, std::vector<std::complex<T>> v, Direction d) {
    p.Run(v.data(), d);
    return v;
  };
  Plans<T> f(n);
  ASSERT_EQ(f.Reached(), Plan::Estimated);
  const auto x = randomBlock<T>(n, 9);
  const auto estimatedForward = transformed(f, x, Direction::Forward);
  const auto estimatedBackward = transformed(f, x, Direction::Backward);
  double fullScale = 0;
  for (const auto& v : estimatedForward) fullScale = std::max(fullScale, double(std::abs(v)));
  const double tol = relativeTolerance * fullScale;

  std::atomic<bool> swapped{false};
  std::atomic<int> transforms{0};
  std::atomic<double> worst{0};
  MeasureInBackground(true);
  std::thread other([&] {
    const Plans<T> g(n);
    // Runs on until the last swap and a transform after it: some ran on each plan.
    for (bool after = false; !after;) {
      after = swapped.load();
      worst =
          std::max({worst.load(), maxDiff(transformed(g, x, Direction::Forward), estimatedForward),
                    maxDiff(transformed(g, x, Direction::Backward), estimatedBackward)});
      ++transforms;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!f.Settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  MeasureInBackground(false);
  swapped = true;
  other.join();
  ASSERT_EQ(f.Reached(), Plan::Patient);
  EXPECT_LT(maxDiff(transformed(f, x, Direction::Forward), estimatedForward), tol);
  EXPECT_LT(maxDiff(transformed(f, x, Direction::Backward), estimatedBackward), tol);
  EXPECT_LT(worst.load(), tol);
  EXPECT_GT(transforms.load(), 0);
}

TEST(Plans, MeasuredPlanReplacesTheEstimatedOneWithTheSameOutput) {
  for (int64_t n : {390, 704}) {
    SCOPED_TRACE(n);
    checkBetterPlansGiveTheSameOutput<double>(n, 1e-12);
    SCOPED_TRACE("single");
    checkBetterPlansGiveTheSameOutput<float>(n, 1e-5);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocation hooks (its runtime has them; GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*,
                                                                          size_t),
                                                         void (*onFree)(const volatile void*));
thread_local bool countingAllocations = false;
thread_local int allocations = 0;
void countAllocation(const volatile void*, size_t) {
  if (countingAllocations) ++allocations;
}
// The runtime takes the hooks in pairs only.
void ignoreFree(const volatile void*) {}

// The allocations of three transforms each way of n points, on an array at FFTW's alignment as
// the filters' own are, after a first transform each way.
template <typename T>
int allocationsWhileTransforming(int64_t n) {
  const Plans<T> plans(n);
  const auto size = static_cast<size_t>(n);
  std::unique_ptr<std::complex<T>, decltype(&std::free)> x(
      static_cast<std::complex<T>*>(std::aligned_alloc(64, size * sizeof(std::complex<T>))),
      &std::free);
  std::fill_n(x.get(), size, std::complex<T>(0.5, -0.25));
  plans.Run(x.get(), Direction::Forward);
  plans.Run(x.get(), Direction::Backward);
  allocations = 0;
  countingAllocations = true;
  for (int i = 0; i < 3; ++i) {
    plans.Run(x.get(), Direction::Forward);
    plans.Run(x.get(), Direction::Backward);
  }
  countingAllocations = false;
  return allocations;
}
#endif

// An estimated plan transforms without allocating, at the band filters' sizes and at a power of
// two FFTW would otherwise buffer: an allocation at every transform costs a receive chain more
// than the transform under a sanitizer's allocator.
TEST(Plans, EstimatedPlansAllocateNothingWhileTheyTransform) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "allocations are counted through the address sanitizer's hooks";
#else
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree);
  ASSERT_TRUE(hooked);
  for (int64_t n : {256, 1024, 8192}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(allocationsWhileTransforming<double>(n), 0);
    EXPECT_EQ(allocationsWhileTransforming<float>(n), 0) << "single";
  }
#endif
}

// A session process of SessionsPlanEachSizeOnceForTheMachine names its report file here.
constexpr const char* kSessionReportEnv = "FFTPLANS_SESSION_REPORT";
constexpr int64_t kSessionDouble = 360;
constexpr int64_t kSessionFloat = 352;

// One session as vesk's main starts it: the cache that VESK_FFT_WISDOM_DIR names, planning on,
// a double and a float size waited for until the planner is done with them. It reports the plans
// they started on and ended on, "<double> <float> <double> <float>".
TEST(PlansSession, Role) {
  const char* report = std::getenv(kSessionReportEnv);
  if (report == nullptr) GTEST_SKIP() << "a session process of SessionsPlanEachSizeOnce...";
  auto dir = WisdomDir();
  ASSERT_TRUE(dir);
  KeepWisdomIn(*dir);
  MeasureInBackground(true);
  const Plans<double> d(kSessionDouble);
  const Plans<float> f(kSessionFloat);
  std::ostringstream line;
  line << int(d.Reached()) << " " << int(f.Reached());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!(d.Settled() && f.Settled()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  line << " " << int(d.Reached()) << " " << int(f.Reached());
  std::ofstream(report) << line.str();
}

// The planner children started so far, as the stand-ins log them (see SessionsOfOneMachine).
size_t childrenLogged() {
  std::ifstream in(std::filesystem::path(std::getenv("TRACE")) / "log");
  return static_cast<size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// A session shorter than a size's planning: as Role, but it ends as soon as a planner child
// starts (its own, once the one before let the machine's lock go), or once it has nothing to plan.
TEST(PlansSession, ShortRole) {
  if (std::getenv(kSessionReportEnv) == nullptr) GTEST_SKIP() << "a session process";
  auto dir = WisdomDir();
  ASSERT_TRUE(dir);
  KeepWisdomIn(*dir);
  MeasureInBackground(true);
  const size_t before = childrenLogged();
  const Plans<double> d(kSessionDouble);
  const Plans<float> f(kSessionFloat);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (childrenLogged() == before && !AllSettled() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ofstream(std::getenv(kSessionReportEnv)) << int(d.Reached()) << " " << int(f.Reached());
}

class SessionsOfOneMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "fftplans-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "bin");
    // Stand-ins for FFTW's tools that log each run and whether another ran at the same time,
    // then run the real tool.
    for (const char* tool : {"fftw-wisdom", "fftwf-wisdom"}) {
      const auto path = dir_ / "bin" / tool;
      std::ofstream(path)
          << "#!/bin/sh\n"
          << "mkdir \"$TRACE/running\" 2>/dev/null || echo overlap >>\"$TRACE/log\"\n"
          << "echo \"" << tool << " $*\" >>\"$TRACE/log\"\n"
          << "sleep \"${PLAN_SECONDS:-0}\"\n"
          << "PATH=$REAL_PATH " << tool << " \"$@\"; rc=$?\n"
          << "rmdir \"$TRACE/running\"\n"
          << "exit $rc\n";
      std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts this program as a session process whose report is named name, in role (a test of
  // PlansSession), its planner children each taking planSeconds more than their planning.
  pid_t Start(const std::string& name, const std::string& role = "Role", int planSeconds = 0) {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::vector<std::string> env{std::string(kSessionReportEnv) + "=" + (dir_ / name).string(),
                                 std::string(kWisdomDirEnv) + "=" + (dir_ / "cache").string(),
                                 "PATH=" + (dir_ / "bin").string() + ":" + path,
                                 "REAL_PATH=" + path,
                                 "TRACE=" + dir_.string(),
                                 "PLAN_SECONDS=" + std::to_string(planSeconds)};
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=PlansSession." + role;
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir_ / (name + ".out")).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return pid;
  }
  std::string Finish(pid_t pid, const std::string& name) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " ended " << status;
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Children() {
    std::ifstream in(dir_ / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path dir_;
};

// Two sessions at once on a machine whose cache is empty plan each size at each level once
// between them, never two children at a time, and both end on the patient plans; a session
// after them starts on those plans and starts no child.
TEST_F(SessionsOfOneMachine, PlanEachSizeOnceForTheMachine) {
  const pid_t first = Start("first"), second = Start("second");
  // Whichever plans first, the other may start on what it has put into the cache by then.
  EXPECT_TRUE(Finish(first, "first").ends_with(" 2 2"));
  EXPECT_TRUE(Finish(second, "second").ends_with(" 2 2"));
  const auto children = Children();
  EXPECT_EQ(std::count(children.begin(), children.end(), "overlap"), 0);
  EXPECT_EQ(std::set(children.begin(), children.end()).size(), children.size());
  // Measured then patient, for each precision.
  EXPECT_EQ(children.size(), 4u);

  EXPECT_EQ(Finish(Start("later"), "later"), "2 2 2 2");
  EXPECT_EQ(Children(), children);
}

// Sessions in a row, each ending soon after its planner starts a child (which takes a second
// more than its planning), as short sessions on a new machine do: no child's work is lost, so
// each size is planned at each level once for the machine, one child at a time, and a session
// after them starts on the patient plans with no child.
TEST_F(SessionsOfOneMachine, ShortSessionsKeepWhatTheirChildrenFind) {
  for (int i = 0; i < 8 && Children().size() < 4; ++i) {
    const std::string name = "short" + std::to_string(i);
    Finish(Start(name, "ShortRole", 1), name);
  }
  const auto children = Children();
  EXPECT_EQ(std::count(children.begin(), children.end(), "overlap"), 0);
  EXPECT_EQ(std::set(children.begin(), children.end()).size(), children.size());
  EXPECT_EQ(children.size(), 4u);
  // The last child ends on its own, its session long gone.
  EXPECT_TRUE(
      common::testing::WaitUntil([&] { return !std::filesystem::exists(dir_ / "running"); }));

  EXPECT_EQ(Finish(Start("later"), "later"), "2 2 2 2");
  EXPECT_EQ(Children(), children);
}

}  // namespace
}  // namespace vesk::fftplans
