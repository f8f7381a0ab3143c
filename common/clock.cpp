#include "common/clock.hpp"

#include <thread>

namespace common {
namespace {

// One thread per timer: timers here guard watchdogs and time-outs, few and long-lived, and a
// thread of its own gives each a plain owner that joins it. The state is shared with the thread
// so that an owner letting go from inside the callback leaves the thread valid memory.
class SystemTimer final : public Timer {
 public:
  SystemTimer(Duration d, std::function<void()> fn) : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
    state_->due = std::chrono::steady_clock::now() + d;
    state_->armed = true;
    thread_ = std::jthread([state = state_] { run(*state); });
  }

  ~SystemTimer() override {
    {
      std::lock_guard lock(state_->mu);
      state_->quit = true;
      state_->armed = false;
    }
    state_->cv.notify_all();
    // Dropped from inside its own callback: the thread ends by itself right after it.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  }

  bool Stop() override {
    std::lock_guard lock(state_->mu);
    bool was = state_->armed;
    state_->armed = false;
    state_->cv.notify_all();
    return was;
  }

  bool Reset(Duration d) override {
    std::lock_guard lock(state_->mu);
    bool was = state_->armed;
    state_->armed = true;
    state_->due = std::chrono::steady_clock::now() + d;
    state_->cv.notify_all();
    return was;
  }

 private:
  struct State {
    std::function<void()> fn;
    std::mutex mu;  // guards: due, armed, quit
    std::condition_variable cv;
    TimePoint due;
    bool armed = false;
    bool quit = false;
  };

  static void run(State& st) {
    std::unique_lock lock(st.mu);
    while (!st.quit) {
      if (!st.armed) {
        st.cv.wait(lock);
        continue;
      }
      if (st.cv.wait_until(lock, st.due) == std::cv_status::timeout && st.armed && !st.quit &&
          std::chrono::steady_clock::now() >= st.due) {
        st.armed = false;
        lock.unlock();
        st.fn();
        lock.lock();
      }
    }
  }

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(d, std::move(fn));
  }
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock& clock, uint64_t id, std::function<void()> fn)
      : clock_(clock), id_(id), fn_(std::move(fn)) {}
  ~ManualTimer() override {
    std::unique_lock lock(clock_.mu_);
    clock_.armed_.erase(id_);
    // Wait for a callback that runs on another thread; our own thread may drop us inside it.
    clock_.changed_.wait(lock, [&] {
      return clock_.firing_ != id_ || clock_.firingThread_ == std::this_thread::get_id();
    });
    clock_.changed_.notify_all();
  }
  bool Stop() override { return clock_.disarm(id_); }
  bool Reset(Duration d) override {
    std::lock_guard lock(clock_.mu_);
    bool was = clock_.armed_.erase(id_) > 0;
    clock_.armed_[id_] = Entry{clock_.now_ + d, &fn_};
    clock_.changed_.notify_all();
    return was;
  }
  void Arm(Duration d) { clock_.arm(id_, clock_.Now() + d, &fn_); }

 private:
  ManualClock& clock_;
  uint64_t id_;
  std::function<void()> fn_;
};

ManualClock::ManualClock(TimePoint start) : now_(start) {}
ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
  }
  auto timer = std::make_unique<ManualTimer>(*this, id, std::move(fn));
  timer->Arm(d);
  return timer;
}

void ManualClock::arm(uint64_t id, TimePoint due, std::function<void()>* fn) {
  std::lock_guard lock(mu_);
  armed_[id] = Entry{due, fn};
  changed_.notify_all();
}

bool ManualClock::disarm(uint64_t id) {
  std::lock_guard lock(mu_);
  bool was = armed_.erase(id) > 0;
  changed_.notify_all();
  return was;
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const TimePoint target = now_ + d;
  for (;;) {
    auto next = armed_.end();
    for (auto it = armed_.begin(); it != armed_.end(); ++it) {
      if (it->second.due <= target && (next == armed_.end() || it->second.due < next->second.due)) {
        next = it;
      }
    }
    if (next == armed_.end()) break;
    if (next->second.due > now_) now_ = next->second.due;
    uint64_t id = next->first;
    // A copy, so a callback may drop its own timer.
    std::function<void()> fn = *next->second.fn;
    armed_.erase(next);
    firing_ = id;
    firingThread_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    firing_ = 0;
    firingThread_ = {};
    changed_.notify_all();
  }
  now_ = target;
  changed_.notify_all();
}

size_t ManualClock::Pending() const {
  std::lock_guard lock(mu_);
  return armed_.size();
}

bool ManualClock::AwaitPending(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return armed_.size() >= n; });
}

}  // namespace common
