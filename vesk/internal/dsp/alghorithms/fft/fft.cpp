#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"

#include <fcntl.h>
#include <fftw3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/pkg/logs/logger.hpp"

extern char** environ;

namespace vesk::dsp::alghorithms::fft {

namespace detail {
// One direction of a size. The transforms run `run`: the measured plan once it is known, the
// estimated one until then.
struct Direction {
  std::atomic<fftw_plan> run;
  // For caller arrays off FFTW's alignment, made at the first such array: without its SIMD
  // codelets the planner takes ten to fifty times as long over it as over the aligned plan
  // (tens of milliseconds at the spectrum sizes), and our own arrays never need it.
  std::atomic<fftw_plan> unaligned{nullptr};
  fftw_plan replaced = nullptr;  // kept: a transform may still be running it
  bool measured = false;         // guarded by planMu
};
struct Plans {
  Direction forward;
  Direction backward;
  bool asked = false;  // of the background planner; guarded by planMu
};
}  // namespace detail

namespace {

using detail::Direction;
using detail::Plans;

// FFTW's planner is not thread-safe; its execute functions are. Plans live as long as the
// process (the cache is never destroyed), as the transforms' owners are made and remade while
// streams restart.
std::mutex planMu;  // guards: the FFTW planner, plans(), every Direction's measured

// Sanitizer builds (the tests, where planning time would dominate) and fuzz builds (a process
// per few thousand inputs, each planning its sizes anew) keep the estimated plans, so the tests
// plan alike on every machine; a test turns measuring on where it is the subject.
#if defined(VESK_FFT_ESTIMATE) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureByDefault = false;
#else
constexpr bool kMeasureByDefault = true;
#endif
std::atomic<bool> measuring{kMeasureByDefault};

// The machine's wisdom (/etc/fftw/wisdom, made once per machine by scripts/fft-wisdom with
// FFTW's patient planner) holds the fastest plans FFTW finds for the sizes it names, about a
// fifth faster than a measured plan at some sizes and seconds to a minute each to find; with it
// a size plans in milliseconds and runs that plan from the start.
void importMachineWisdomOnce() {
  static const bool imported = fftw_import_system_wisdom() != 0;
  (void)imported;
}

std::map<int64_t, std::unique_ptr<Plans>>& plans() {
  static auto* cache = new std::map<int64_t, std::unique_ptr<Plans>>();
  return *cache;
}

struct FftwFree {
  void operator()(fftw_complex* p) const { fftw_free(p); }
};

// In-place plans on a scratch array from fftw_malloc, so the planner may pick its SIMD
// codelets; they run on any caller array of the same alignment. Needs planMu.
class scratch {
 public:
  explicit scratch(int64_t size)
      : n_(static_cast<int>(size)), data_(fftw_alloc_complex(static_cast<size_t>(size))) {}
  fftw_plan Plan(int sign, unsigned flags) const {
    return fftw_plan_dft_1d(n_, data_.get(), data_.get(), sign, flags);
  }

 private:
  int n_;
  std::unique_ptr<fftw_complex, FftwFree> data_;
};

// The measured plan of a direction, from the wisdom in FFTW's memory only (the machine's, or
// what the background planner imported): null when the wisdom does not name it.
fftw_plan fromWisdom(const scratch& s, int sign) {
  return s.Plan(sign, FFTW_MEASURE | FFTW_WISDOM_ONLY);
}

void mustHave(fftw_plan p) {
  if (!p) common::Fatal("fft: cannot make a plan");
}

// Needs planMu. Starts a direction on its measured plan where the wisdom names it, otherwise on
// an estimated plan (microseconds to plan, a transform up to twice as slow).
void startDirection(Direction& d, const scratch& s, int sign) {
  fftw_plan p = measuring.load() ? fromWisdom(s, sign) : nullptr;
  d.measured = p != nullptr;
  if (!p) p = s.Plan(sign, FFTW_ESTIMATE);
  mustHave(p);
  d.run.store(p, std::memory_order_release);
}

// Needs planMu. Swaps in the measured plan when the wisdom now names it; true once measured.
bool takeMeasured(Direction& d, const scratch& s, int sign) {
  if (d.measured) return true;
  fftw_plan p = fromWisdom(s, sign);
  if (!p) return false;
  d.replaced = d.run.exchange(p, std::memory_order_acq_rel);
  d.measured = true;
  return true;
}

// The sizes planned by estimate, measured in a child process: FFTW's own fftw-wisdom tool, at
// the lowest priority, prints the wisdom of FFTW_MEASURE plans, which is imported here and
// planned from in milliseconds. Measuring a size takes up to seconds, and in this process it
// would hold the planner's lock all that time, so that a stream starting or a mode changing
// meanwhile would wait for it; the child holds no lock of ours. One planner per process, a
// batch of sizes per child. Without the tool the estimated plans stay.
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

  // A size whose plans are estimated; a full inbox leaves it estimated.
  void Ask(int64_t size) { (void)inbox_.TrySend(size); }

 private:
  static constexpr size_t kInbox = 256;  // sizes; a process plans a few dozen at most

  void run();
  // The child's output: the wisdom of the sizes, empty when it failed or was stopped.
  std::string measure(const std::vector<int64_t>& sizes);
  // Swaps in what the wisdom names; needs planMu.
  void apply(const std::vector<int64_t>& sizes);

  common::Chan<int64_t> inbox_{kInbox};
  std::pair<common::Context, common::CancelFunc> stop_ = common::WithCancel(common::Context());
  common::CancelFunc& cancel_ = stop_.second;
  std::jthread task_;  // last: joined before the members it uses go
};

backgroundPlanner& planner() {
  static backgroundPlanner p;
  return p;
}

void backgroundPlanner::run() {
  const common::Context& ctx = stop_.first;
  for (;;) {
    auto first = inbox_.Recv(ctx);
    if (!first) return;
    std::vector<int64_t> sizes{*first};
    while (auto more = inbox_.TryRecv()) sizes.push_back(*more);
    const std::string wisdom = measure(sizes);
    if (ctx.Done()) return;
    std::lock_guard lock(planMu);
    if (wisdom.empty() || !fftw_import_wisdom_from_string(wisdom.c_str())) {
      logs::Warnf("fft: no measured plans, the estimated ones stay");
      continue;
    }
    apply(sizes);
  }
}

std::string backgroundPlanner::measure(const std::vector<int64_t>& sizes) {
  // In FFTW's notation: in-place complex transforms, forward and backward.
  std::vector<std::string> args{"fftw-wisdom", "-m", "-n"};
  for (int64_t n : sizes) {
    args.push_back("cif" + std::to_string(n));
    args.push_back("cib" + std::to_string(n));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return {};
  }
  // Measuring competes with the sample path for the processors: it gives way.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19);
  // Stopping ends the child, which ends its output.
  auto onStop = stop_.first.OnDone([pid] { ::kill(pid, SIGKILL); });
  std::string wisdom;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got > 0) {
      wisdom.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  // Released before the child is reaped, so that a stop never signals a reused process id.
  onStop.Release();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ok ? wisdom : std::string();
}

void backgroundPlanner::apply(const std::vector<int64_t>& sizes) {
  for (int64_t n : sizes) {
    auto it = plans().find(n);
    if (it == plans().end()) continue;
    const scratch s(n);
    const bool forward = takeMeasured(it->second->forward, s, FFTW_FORWARD);
    const bool backward = takeMeasured(it->second->backward, s, FFTW_BACKWARD);
    if (!forward || !backward) logs::Warnf("fft: no measured plan of size %d", n);
  }
}

// Needs planMu. Once per size, at the first construction while measuring is on.
void askIfEstimated(int64_t size, Plans& p) {
  if (p.asked || !measuring.load() || (p.forward.measured && p.backward.measured)) return;
  p.asked = true;
  planner().Ask(size);
}

Plans* planFor(int64_t size) {
  std::lock_guard lock(planMu);
  auto& cache = plans();
  if (auto it = cache.find(size); it != cache.end()) {
    askIfEstimated(size, *it->second);
    return it->second.get();
  }
  if (measuring.load()) importMachineWisdomOnce();
  const scratch s(size);
  auto p = std::make_unique<Plans>();
  startDirection(p->forward, s, FFTW_FORWARD);
  startDirection(p->backward, s, FFTW_BACKWARD);
  askIfEstimated(size, *p);
  return cache.emplace(size, std::move(p)).first->second.get();
}

// A direction's plan for arrays off FFTW's alignment, made under planMu at the first such array
// and lock-free after it.
fftw_plan unalignedPlan(int64_t size, Direction& d, int sign) {
  if (fftw_plan p = d.unaligned.load(std::memory_order_acquire)) return p;
  std::lock_guard lock(planMu);
  if (fftw_plan p = d.unaligned.load(std::memory_order_relaxed)) return p;
  const scratch s(size);
  fftw_plan p = s.Plan(sign, FFTW_ESTIMATE | FFTW_UNALIGNED);
  mustHave(p);
  d.unaligned.store(p, std::memory_order_release);
  return p;
}

// The plan of a direction that is valid for data's alignment.
fftw_plan planOn(const fftw_complex* data, int64_t size, Direction& d, int sign) {
  const double* p = reinterpret_cast<const double*>(data);
  return fftw_alignment_of(const_cast<double*>(p)) == 0 ? d.run.load(std::memory_order_acquire)
                                                        : unalignedPlan(size, d, sign);
}

void scale(std::span<std::complex<double>> samples, double factor) {
  if (factor == 1) return;
  for (auto& s : samples) s = {s.real() * factor, s.imag() * factor};
}

fftw_complex* asFftw(std::span<std::complex<double>> samples) {
  // std::complex<double> is laid out as double[2], the layout of fftw_complex.
  return reinterpret_cast<fftw_complex*>(samples.data());
}

}  // namespace

namespace detail {
void MeasureInBackground(bool on) { measuring.store(on); }
}  // namespace detail

Fft::Fft(int64_t size) : size_(size) {
  if (size <= 0 || size > (int64_t{1} << 30)) {
    common::Fatal("fft: invalid size");
  }
  plans_ = planFor(size);
}

bool Fft::Measured() const {
  std::lock_guard lock(planMu);
  return plans_->forward.measured && plans_->backward.measured;
}
void Fft::Process(std::span<std::complex<double>> samples, Kind kind) const {
  if (static_cast<int64_t>(samples.size()) != size_) {
    logs::Errorf("error input size: %d, expected: %d\n", samples.size(), size_);
    return;
  }
  const double inverse = 1.0 / static_cast<double>(size_);
  switch (kind) {
    case Kind::Forward:
      forward(samples, 1);
      break;
    case Kind::Backward:
      backward(samples, inverse);
      break;
    case Kind::ForwardScaled:
      forward(samples, inverse);
      break;
  }
}

void Fft::forward(std::span<std::complex<double>> samples, double factor) const {
  if (static_cast<int64_t>(samples.size()) != size_) {
    logs::Errorf("error input buffer len: %v, fft size: %v", samples.size(), size_);
    return;
  }
  fftw_complex* data = asFftw(samples);
  fftw_execute_dft(planOn(data, size_, plans_->forward, FFTW_FORWARD), data, data);
  scale(samples, factor);
}

void Fft::backward(std::span<std::complex<double>> samples, double factor) const {
  if (static_cast<int64_t>(samples.size()) != size_) {
    logs::Errorf("error input buffer len: %v, fft size: %v", samples.size(), size_);
    return;
  }
  fftw_complex* data = asFftw(samples);
  fftw_execute_dft(planOn(data, size_, plans_->backward, FFTW_BACKWARD), data, data);
  scale(samples, factor);
}

}  // namespace vesk::dsp::alghorithms::fft
