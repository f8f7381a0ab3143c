#include "vesk/internal/fftplans/plans.hpp"

#include <fcntl.h>
#include <fftw3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/planner_lock.hpp"
#include "vesk/internal/fftplans/wisdom_cache.hpp"
#include "vesk/pkg/logs/logger.hpp"

extern char** environ;

namespace vesk::fftplans {

namespace {
// FFTW's interface in one precision: the double library's fftw_ names or the float library's
// fftwf_ ones, and its wisdom tool.
template <typename T>
struct Fftw;

template <>
struct Fftw<double> {
  using Complex = fftw_complex;
  using PlanT = fftw_plan;
  static constexpr const char* kTool = "fftw-wisdom";
  static PlanT MakePlan(int n, Complex* x, int sign, unsigned flags) {
    return fftw_plan_dft_1d(n, x, x, sign, flags);
  }
  static void Execute(PlanT p, Complex* x) { fftw_execute_dft(p, x, x); }
  static Complex* Alloc(size_t n) { return fftw_alloc_complex(n); }
  static void Free(Complex* x) { fftw_free(x); }
  static constexpr std::string_view kCacheFile = kDoubleWisdomFile;
  static constexpr std::string_view kPlannedFile = kDoublePlannedFile;
  static bool ImportWisdom(const char* w) { return fftw_import_wisdom_from_string(w) != 0; }
  static char* ExportWisdom() { return fftw_export_wisdom_to_string(); }
  static bool Aligned(const Complex* x) {
    return fftw_alignment_of(const_cast<double*>(&(*x)[0])) == 0;
  }
};

template <>
struct Fftw<float> {
  using Complex = fftwf_complex;
  using PlanT = fftwf_plan;
  static constexpr const char* kTool = "fftwf-wisdom";
  static PlanT MakePlan(int n, Complex* x, int sign, unsigned flags) {
    return fftwf_plan_dft_1d(n, x, x, sign, flags);
  }
  static void Execute(PlanT p, Complex* x) { fftwf_execute_dft(p, x, x); }
  static Complex* Alloc(size_t n) { return fftwf_alloc_complex(n); }
  static void Free(Complex* x) { fftwf_free(x); }
  static constexpr std::string_view kCacheFile = kFloatWisdomFile;
  static constexpr std::string_view kPlannedFile = kFloatPlannedFile;
  static bool ImportWisdom(const char* w) { return fftwf_import_wisdom_from_string(w) != 0; }
  static char* ExportWisdom() { return fftwf_export_wisdom_to_string(); }
  static bool Aligned(const Complex* x) {
    return fftwf_alignment_of(const_cast<float*>(&(*x)[0])) == 0;
  }
};
}  // namespace

namespace detail {
// One direction of a size. The transforms run `run`: the best plan known so far.
template <typename T>
struct Way {
  using PlanT = typename Fftw<T>::PlanT;
  std::atomic<PlanT> run;  // guards: the plan the transforms run; the background planner swaps
  // it under planMu while the transforms of every task read it without a lock
  // For caller arrays off FFTW's alignment, made at the first such array: without its SIMD
  // codelets the planner takes ten to fifty times as long over it as over the aligned plan
  // (tens of milliseconds at the spectrum sizes), and our own arrays never need it, so a
  // transform over such an array reads it under planMu.
  PlanT unaligned = nullptr;
  std::vector<PlanT> replaced;     // kept: a transform may still be running one; guarded by planMu
  Plan reached = Plan::Estimated;  // guarded by planMu
};
template <typename T>
struct Entry {
  Way<T> forward;
  Way<T> backward;
  bool asked = false;    // of the background planner; guarded by planMu
  bool settled = false;  // the background planner is done with it; guarded by planMu
};
}  // namespace detail

namespace {

using detail::Entry;
using detail::Way;

// The caches are never destroyed: entries live as long as the process.
std::mutex planMu;  // guards: both FFTW planners and their wisdom, entries(), every Way and
// Entry, measuring, best; the tasks that make transforms, the background planner and the setters
// meet here

// Sanitizer builds (the tests, where planning time would dominate) and fuzz builds (a process
// per few thousand inputs, each planning its sizes anew) keep the estimated plans, so the tests
// plan alike on every machine; a test turns planning on where it is the subject.
#if defined(VESK_FFT_ESTIMATE) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureByDefault = false;
#else
constexpr bool kMeasureByDefault = true;
#endif
bool measuring = kMeasureByDefault;  // guarded by planMu
// The last plan the background planner goes on to; guarded by planMu.
Plan best = Plan::Patient;

// The machine's wisdom cache folder (wisdom_cache.hpp), empty for none; guarded by planMu.
std::string& cacheDir() {
  static auto* dir = new std::string();
  return *dir;
}

// Needs planMu. Imports the cache's wisdom of one precision: the plans this machine's planners
// (the install's wisdom job, earlier sessions) found, FFTW's patient ones about a fifth faster
// than measured ones at some sizes and seconds to a minute each to find; a size that the wisdom
// names plans in milliseconds and runs that plan from the start. A cache that cannot be read or
// trusted is left alone for the rest of the process, which then plans as without one.
template <typename T>
void importCache() {
  if (cacheDir().empty()) return;
  auto wisdom = ReadWisdom(cacheDir(), Fftw<T>::kCacheFile);
  if (!wisdom) {
    logs::Warnf("fft: wisdom cache: %v; planning without it", wisdom.error());
    cacheDir().clear();
    return;
  }
  if (!wisdom->empty() && !Fftw<T>::ImportWisdom(wisdom->c_str())) {
    logs::Warnf("fft: wisdom cache: %s/%s is not FFTW's wisdom, planning without it", cacheDir(),
                Fftw<T>::kCacheFile);
    cacheDir().clear();
  }
}

template <typename T>
void adoptPlanned(const std::string& dir);

// Needs planMu. The cache's wisdom at the first Plans of the precision, with what a planner
// child wrote after its session ended, when no planner holds the machine's lock now.
template <typename T>
void importCacheOnce() {
  static const bool imported = [] {
    if (const std::string dir = cacheDir(); !dir.empty()) {
      if (auto held = TryLockPlanning(dir); held && held->Valid()) {
        adoptPlanned<double>(dir);
        adoptPlanned<float>(dir);
      }
    }
    importCache<T>();
    return true;
  }();
  (void)imported;
}

template <typename T>
std::map<int64_t, std::unique_ptr<Entry<T>>>& entries() {
  static auto* cache = new std::map<int64_t, std::unique_ptr<Entry<T>>>();
  return *cache;
}

// In-place plans on a scratch array from FFTW's allocator, so the planner may pick its SIMD
// codelets; they run on any caller array of the same alignment. Needs planMu.
template <typename T>
class scratch {
 public:
  using PlanT = typename Fftw<T>::PlanT;
  explicit scratch(int64_t size)
      : n_(static_cast<int>(size)), data_(Fftw<T>::Alloc(static_cast<size_t>(size))) {}
  PlanT MakePlan(int sign, unsigned flags) const {
    return Fftw<T>::MakePlan(n_, data_.get(), sign, flags);
  }

 private:
  struct release {
    void operator()(typename Fftw<T>::Complex* p) const { Fftw<T>::Free(p); }
  };
  int n_;
  std::unique_ptr<typename Fftw<T>::Complex, release> data_;
};

unsigned flagsOf(Plan level) { return level == Plan::Patient ? FFTW_PATIENT : FFTW_MEASURE; }

// Under a sanitizer an estimated plan is made without FFTW's buffered solvers, which allocate
// their buffers at every transform: 131 KiB for an in-place transform of 8192 points, the narrow
// band filter's size, which runs 480 of them a second. A sanitizer's allocator maps and unmaps a
// block that large each time, and each unmapping waits on every core the process ran on, so under
// load the filter fell far behind real time (the tests keep estimated plans). The C library's
// allocator keeps such a block after its first free, and there the unbuffered plans cost the
// receive path at 192 kS/s two fifths more instructions, most of them in the spectrum's
// transform. Measured and patient plans stay FFTW's own choice, timed with that cost in.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kEstimated = FFTW_ESTIMATE | FFTW_NO_BUFFERING;
#else
constexpr unsigned kEstimated = FFTW_ESTIMATE;
#endif

// The plan of a direction at a level, from the wisdom in FFTW's memory only (the machine's, or
// what the background planner imported): null when the wisdom does not name it. Wisdom of a
// patient plan serves a measured request too, not the other way round.
template <typename T>
typename Fftw<T>::PlanT fromWisdom(const scratch<T>& s, int sign, Plan level) {
  return s.MakePlan(sign, flagsOf(level) | FFTW_WISDOM_ONLY);
}

template <typename P>
void mustHave(P p) {
  if (!p) common::Fatal("fft: cannot make a plan");
}

// Needs planMu. Starts a direction on the best plan the wisdom names, otherwise on an
// estimated plan (microseconds to plan, a transform up to twice as slow).
template <typename T>
void startWay(Way<T>& d, const scratch<T>& s, int sign) {
  typename Fftw<T>::PlanT p = nullptr;
  if (measuring) {
    for (Plan level : {Plan::Patient, Plan::Measured}) {
      if ((p = fromWisdom(s, sign, level))) {
        d.reached = level;
        break;
      }
    }
  }
  if (!p) p = s.MakePlan(sign, kEstimated);
  mustHave(p);
  d.run.store(p, std::memory_order_release);
}

// Needs planMu. Swaps in the plan of the level when the wisdom now names it; true once the
// direction has reached it.
template <typename T>
bool takeFromWisdom(Way<T>& d, const scratch<T>& s, int sign, Plan level) {
  if (d.reached >= level) return true;
  auto p = fromWisdom(s, sign, level);
  if (!p) return false;
  d.replaced.push_back(d.run.exchange(p, std::memory_order_acq_rel));
  d.reached = level;
  return true;
}

// A size of one precision, as the background planner is asked for it.
struct request {
  int64_t size;
  bool single;  // float
};

// The better plans, found in child processes: FFTW's own fftw-wisdom (fftwf-wisdom for floats),
// at the lowest priority, prints the wisdom of the plans it finds, which is imported here and
// planned from in milliseconds. Finding a plan takes seconds (measured) to a minute (patient),
// and in this process it would hold the planner's lock all that time, so that a stream starting
// or a mode changing meanwhile would wait for it; the child holds no lock of ours. One planner
// per process, and one child per machine at a time (the cache's planning lock): the sizes asked
// so far are measured in one child per precision, then each is planned patiently in a child of
// its own, newly asked sizes being measured first, so that a new size never waits behind the
// patient planning of the others. What a child finds goes into the machine's wisdom cache, from
// which the next session plans those sizes at once, with no child. Without the tool the
// estimated plans stay.
// A child of a machine with a cache outlives the session that started it rather than lose its
// work: it holds the machine's planning lock, which it inherits, until it ends, writes what it
// found into the cache folder's planned file, and is named in the lock file so that the service
// can end it (common/planner_lock.hpp). The next planner to hold the lock, of a later session
// or of this one, takes that file into the cache, so that a string of sessions shorter than a
// size's planning pays for that planning once. Without a cache the child ends with the session.
// Thread-safety: Ask from any thread (under planMu or not: it never takes planMu).
class backgroundPlanner {
 public:
  backgroundPlanner() : task_([this] { run(); }) {}
  ~backgroundPlanner() {
    inbox_.Close();
    cancel_();
  }
  backgroundPlanner(const backgroundPlanner&) = delete;
  backgroundPlanner& operator=(const backgroundPlanner&) = delete;

  // A size whose plans are not yet patient; a full inbox leaves it as it is.
  void Ask(request r) { (void)inbox_.TrySend(r); }

 private:
  static constexpr size_t kInbox = 256;  // sizes; a process plans a few dozen at most

  // Another process's planning lasts seconds to a minute per size, and a wait for a file lock
  // cannot be canceled: the lock is tried again at this period until it is had or the planner
  // stops.
  static constexpr auto kLockPoll = std::chrono::milliseconds(500);
  // How often a child is looked at while it plans: its end or the planner's stop is seen within
  // this.
  static constexpr auto kChildPoll = std::chrono::milliseconds(50);

  void run();
  // The sizes of one precision planned at a level, under the machine's planning lock: the
  // cache's wisdom taken where it names them, otherwise the child's, which is then added to the
  // cache.
  template <typename T>
  void plan(const std::vector<int64_t>& sizes, Plan level);
  void plan(const std::vector<int64_t>& sizes, bool single, Plan level) {
    if (single) {
      plan<float>(sizes, level);
    } else {
      plan<double>(sizes, level);
    }
  }
  // The machine's planning lock, waited for; empty without a cache, when it cannot be had, or
  // when the planner stops.
  common::Fd lockMachine();
  // The child's output: the wisdom of the sizes, empty when it failed or the planner stopped
  // first. With the cache folder dir, the child writes it into the folder's file planned and
  // holds the machine's lock, whose descriptor is machine, for as long as it runs, the planner's
  // stop included.
  std::string ask(const char* tool, const std::vector<int64_t>& sizes, Plan level,
                  const common::Fd& machine, const std::string& dir, std::string_view planned);

  // Made before the task starts, so the system clock, a static too, outlives it: the task logs
  // until the join at exit, and the logger's limits read that clock.
  common::Clock& clock_ = common::SystemClock();
  common::Chan<request> inbox_{kInbox};
  std::pair<common::Context, common::CancelFunc> stop_ = common::WithCancel(common::Context());
  common::CancelFunc& cancel_ = stop_.second;
  std::jthread task_;  // last: joined before the members it uses go
};

backgroundPlanner& planner() {
  static backgroundPlanner p;
  return p;
}

// Needs planMu. The level both directions of a size have reached; Patient for a size not in
// the cache (nothing to plan).
template <typename T>
Plan reachedOf(int64_t size) {
  auto it = entries<T>().find(size);
  if (it == entries<T>().end()) return Plan::Patient;
  return std::min(it->second->forward.reached, it->second->backward.reached);
}

template <typename T>
void settle(int64_t size) {
  if (auto it = entries<T>().find(size); it != entries<T>().end()) it->second->settled = true;
}

void backgroundPlanner::run() {
  const common::Context& ctx = stop_.first;
  std::vector<request> patientDue;
  bool told = true;  // of the sizes asked so far being done
  for (;;) {
    std::vector<request> fresh;
    if (patientDue.empty()) {
      // Once per burst of sizes, so that a user of the machine sees when the planning is over.
      if (!told && inbox_.Len() == 0) logs::Infof("fft: every size asked for is on its best plan");
      auto first = inbox_.Recv(ctx);
      if (!first) return;
      fresh.push_back(*first);
      told = false;
    }
    while (auto more = inbox_.TryRecv()) fresh.push_back(*more);
    if (ctx.Done()) return;
    if (!fresh.empty()) {
      for (bool single : {false, true}) {
        std::vector<int64_t> sizes;
        {
          std::lock_guard lock(planMu);
          for (const request& r : fresh) {
            if (r.single != single) continue;
            const Plan reached = single ? reachedOf<float>(r.size) : reachedOf<double>(r.size);
            if (reached == Plan::Estimated) sizes.push_back(r.size);
            if (reached < Plan::Patient) patientDue.push_back(r);
          }
        }
        if (!sizes.empty()) plan(sizes, single, Plan::Measured);
      }
      std::lock_guard lock(planMu);
      if (best == Plan::Measured) {
        for (const request& r : patientDue) {
          if (r.single) {
            settle<float>(r.size);
          } else {
            settle<double>(r.size);
          }
        }
        patientDue.clear();
      }
      continue;
    }
    const request r = patientDue.front();
    patientDue.erase(patientDue.begin());
    plan({r.size}, r.single, Plan::Patient);
    std::lock_guard lock(planMu);
    if (r.single) {
      settle<float>(r.size);
    } else {
      settle<double>(r.size);
    }
  }
}

// Needs planMu. The sizes of the list that the wisdom in FFTW's memory now names at the level,
// swapped in; returns the others.
template <typename T>
std::vector<int64_t> takeKnown(const std::vector<int64_t>& sizes, Plan level) {
  std::vector<int64_t> missing;
  for (int64_t n : sizes) {
    auto it = entries<T>().find(n);
    if (it == entries<T>().end()) continue;
    const scratch<T> s(n);
    const bool forward = takeFromWisdom(it->second->forward, s, FFTW_FORWARD, level);
    const bool backward = takeFromWisdom(it->second->backward, s, FFTW_BACKWARD, level);
    if (!forward || !backward) missing.push_back(n);
  }
  return missing;
}

// Needs planMu. All the wisdom of the precision FFTW holds: the cache's as imported last, and
// what this process's children found since.
template <typename T>
std::string exportWisdom() {
  std::unique_ptr<char, decltype(&std::free)> text(Fftw<T>::ExportWisdom(), &std::free);
  return text ? std::string(text.get()) : std::string();
}

// Needs planMu. The cache's wisdom of the precision with what a child wrote into the folder's
// planned file, written back whole; the file goes, whatever it held.
template <typename T>
void adoptPlanned(const std::string& dir) {
  auto planned = ReadWisdom(dir, Fftw<T>::kPlannedFile);
  if (!planned) logs::Warnf("fft: wisdom cache: %v", planned.error());
  if (planned && !planned->empty()) {
    importCache<T>();
    if (!Fftw<T>::ImportWisdom(planned->c_str())) {
      logs::Warnf("fft: wisdom cache: %s/%s is not FFTW's wisdom", dir, Fftw<T>::kPlannedFile);
    } else if (auto written = WriteWisdom(dir, Fftw<T>::kCacheFile, exportWisdom<T>()); !written) {
      logs::Warnf("fft: wisdom cache: %v", written.error());
    }
  }
  if (auto removed = RemovePlanned(dir, Fftw<T>::kPlannedFile); !removed) {
    logs::Warnf("fft: wisdom cache: %v", removed.error());
  }
}

template <typename T>
void backgroundPlanner::plan(const std::vector<int64_t>& sizes, Plan level) {
  // One planner of the machine at a time, and what another one found meanwhile is taken
  // rather than planned again.
  const common::Fd machine = lockMachine();
  if (stop_.first.Done()) return;
  std::vector<int64_t> missing;
  std::string dir;
  {
    std::lock_guard lock(planMu);
    // What a child found after the session that started it ended, of either precision.
    if (const std::string held = cacheDir(); machine.Valid()) {
      adoptPlanned<double>(held);
      adoptPlanned<float>(held);
    }
    importCache<T>();
    dir = cacheDir();
    missing = takeKnown<T>(sizes, level);
  }
  if (missing.empty()) return;
  logs::Infof("fft: planning %d %s size(s) in a child process, %s %v", missing.size(),
              std::is_same_v<T, float> ? "float" : "double",
              level == Plan::Patient ? "patiently" : "measuring", missing);
  const std::string wisdom =
      ask(Fftw<T>::kTool, missing, level, machine, dir, Fftw<T>::kPlannedFile);
  if (stop_.first.Done()) return;
  std::lock_guard lock(planMu);
  if (wisdom.empty() || !Fftw<T>::ImportWisdom(wisdom.c_str())) {
    logs::Warnf("fft: no better plans, the ones running stay");
    return;
  }
  for (int64_t n : takeKnown<T>(missing, level)) logs::Warnf("fft: no better plan of size %d", n);
  // While the machine's lock is held, so no planner's findings replace another's.
  if (!dir.empty()) adoptPlanned<T>(dir);
}

common::Fd backgroundPlanner::lockMachine() {
  std::string dir;
  {
    std::lock_guard lock(planMu);
    dir = cacheDir();
  }
  if (dir.empty()) return {};
  for (;;) {
    auto held = TryLockPlanning(dir);
    if (!held) {
      // Planned all the same: a lock that cannot be had must not keep the plans estimated.
      logs::Warnf("fft: wisdom cache: %v", held.error());
      return {};
    }
    if (held->Valid()) {
      // Named again only while a child of this process holds it.
      (void)common::NamePlanner(held->Get(), 0);
      return std::move(*held);
    }
    if (stop_.first.WaitFor(kLockPoll)) return {};
  }
}

std::string backgroundPlanner::ask(const char* tool, const std::vector<int64_t>& sizes, Plan level,
                                   const common::Fd& machine, const std::string& dir,
                                   std::string_view planned) {
  // In FFTW's notation: in-place complex transforms, forward and backward. Without the
  // machine's wisdom (-n): the child plans afresh what it is asked. The tool plans patiently
  // unless told to measure (-m).
  std::vector<std::string> args{tool, "-n"};
  if (level == Plan::Measured) args.emplace_back("-m");
  for (int64_t n : sizes) {
    args.push_back("cif" + std::to_string(n));
    args.push_back("cib" + std::to_string(n));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Into the cache folder, where it outlives this process; without one, into memory.
  common::Fd out;
  if (dir.empty()) {
    out.Reset(::memfd_create("fftw-wisdom", MFD_CLOEXEC));
  } else if (auto made = CreatePlanned(dir, planned); made) {
    out = std::move(*made);
  } else {
    logs::Warnf("fft: wisdom cache: %v", made.error());
  }
  if (!out.Valid()) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.Get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The lock goes with the child, which holds it as long as it plans.
  if (machine.Valid()) posix_spawn_file_actions_adddup2(&actions, machine.Get(), 3);
  // A group of its own: a signal to the session's group (a terminal's interrupt) leaves it,
  // and the service ends it, the tools it may run included, as one.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  // Planning competes with the sample path for the processors: it gives way.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19);
  if (machine.Valid()) {
    if (auto named = common::NamePlanner(machine.Get(), pid); !named) {
      logs::Warnf("fft: wisdom cache: %v", named.error());
    }
  }
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    if (!stop_.first.WaitFor(kChildPoll)) continue;
    // With a cache, the child goes on for the next session; without one, nothing would keep
    // what it finds.
    if (!dir.empty()) return {};
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
  }
  if (machine.Valid()) (void)common::NamePlanner(machine.Get(), 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (!dir.empty()) (void)RemovePlanned(dir, planned);
    return {};
  }
  if (::lseek(out.Get(), 0, SEEK_SET) != 0) return {};
  auto wisdom = common::ReadAtMost(out.Get(), kMaxWisdomBytes);
  return wisdom ? *wisdom : std::string();
}

// Needs planMu. Once per size, at the first construction while planning is on.
template <typename T>
void askIfNotBest(int64_t size, Entry<T>& p) {
  if (p.asked || !measuring) return;
  p.asked = true;
  if (std::min(p.forward.reached, p.backward.reached) >= best) {
    p.settled = true;
    return;
  }
  planner().Ask({size, std::is_same_v<T, float>});
}

template <typename T>
Entry<T>* entryFor(int64_t size) {
  std::lock_guard lock(planMu);
  auto& cache = entries<T>();
  if (auto it = cache.find(size); it != cache.end()) {
    askIfNotBest(size, *it->second);
    return it->second.get();
  }
  if (measuring) importCacheOnce<T>();
  const scratch<T> s(size);
  auto p = std::make_unique<Entry<T>>();
  startWay(p->forward, s, FFTW_FORWARD);
  startWay(p->backward, s, FFTW_BACKWARD);
  askIfNotBest(size, *p);
  return cache.emplace(size, std::move(p)).first->second.get();
}

// A direction's plan for arrays off FFTW's alignment, made at the first such array.
template <typename T>
typename Fftw<T>::PlanT unalignedPlan(int64_t size, Way<T>& d, int sign) {
  std::lock_guard lock(planMu);
  if (d.unaligned) return d.unaligned;
  const scratch<T> s(size);
  d.unaligned = s.MakePlan(sign, kEstimated | FFTW_UNALIGNED);
  mustHave(d.unaligned);
  return d.unaligned;
}

}  // namespace

void MeasureInBackground(bool on) {
  std::lock_guard lock(planMu);
  measuring = on;
}
void PlanUpTo(Plan last) {
  std::lock_guard lock(planMu);
  best = last == Plan::Measured ? Plan::Measured : Plan::Patient;
}
void KeepWisdomIn(std::string dir) {
  std::lock_guard lock(planMu);
  cacheDir() = std::move(dir);
}

bool AllSettled() {
  std::lock_guard lock(planMu);
  const auto settled = [](const auto& cache) {
    return std::ranges::all_of(cache, [](const auto& e) { return e.second->settled; });
  };
  return settled(entries<double>()) && settled(entries<float>());
}

template <typename T>
Plans<T>::Plans(int64_t size) : size_(size) {
  if (size <= 0 || size > (int64_t{1} << 30)) {
    common::Fatal("fft: invalid size");
  }
  entry_ = entryFor<T>(size);
}

template <typename T>
Plan Plans<T>::Reached() const {
  std::lock_guard lock(planMu);
  return std::min(entry_->forward.reached, entry_->backward.reached);
}

template <typename T>
bool Plans<T>::Settled() const {
  std::lock_guard lock(planMu);
  return entry_->settled;
}

template <typename T>
void Plans<T>::Run(std::complex<T>* data, Direction direction) const {
  // std::complex<T> is laid out as T[2], the layout of FFTW's complex.
  auto* x = reinterpret_cast<typename Fftw<T>::Complex*>(data);
  const bool forward = direction == Direction::Forward;
  Way<T>& w = forward ? entry_->forward : entry_->backward;
  const auto plan = Fftw<T>::Aligned(x)
                        ? w.run.load(std::memory_order_acquire)
                        : unalignedPlan(size_, w, forward ? FFTW_FORWARD : FFTW_BACKWARD);
  Fftw<T>::Execute(plan, x);
}

template class Plans<double>;
template class Plans<float>;

}  // namespace vesk::fftplans
