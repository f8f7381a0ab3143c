#include "common/clock.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace common {
namespace {

// Every system timer is an entry in one deadline queue served by one thread: a binary min-heap
// on the due time, each entry knowing its place so that Stop and Reset take it out or move it in
// O(log n). A timer costs an allocation and a heap operation instead of a thread of its own.
class TimerQueue {
 public:
  struct Entry {
    Entry(std::function<void()> f, Duration every) : fn(std::move(f)), period(every) {}
    const std::function<void()> fn;
    const Duration period;     // zero for a timer that fires once
    TimePoint due;             // guarded by the queue's mutex
    size_t slot = kNotQueued;  // index in heap_; guarded by the queue's mutex
  };
  static constexpr size_t kNotQueued = SIZE_MAX;

  TimerQueue() : thread_([this] { run(); }) {}
  ~TimerQueue() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Queues e at due, or moves it there; true when it was queued before.
  bool Arm(const std::shared_ptr<Entry>& e, TimePoint due) {
    bool was, earliest;
    {
      std::lock_guard lock(mu_);
      was = place(e, due);
      // The thread needs waking only when it would sleep past the new deadline. A timer that is
      // dropped leaves the thread's wake-up where it was, so arming again later than that (a
      // time-out armed and dropped per command) wakes nobody.
      earliest = e->slot == 0 && due < wakeAt_;
      if (earliest) wakeAt_ = promised_ = due;
    }
    if (earliest) wake_.notify_one();
    return was;
  }

  // Takes e out; true when it was queued.
  bool Disarm(Entry& e) {
    std::lock_guard lock(mu_);
    return remove(e);
  }

  // Takes e out and waits for its callback if that runs now on another thread.
  void Drop(Entry& e) {
    std::unique_lock lock(mu_);
    remove(e);
    done_.wait(lock,
               [&] { return running_ != &e || std::this_thread::get_id() == thread_.get_id(); });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      // With nothing queued the thread still keeps the last wake-up it was woken for, so that a
      // lone time-out armed and dropped over and over wakes it once, not each time.
      const bool idle = heap_.empty();
      const TimePoint due = idle ? promised_ : heap_.front()->due;
      const TimePoint now = std::chrono::steady_clock::now();
      if (idle || now < due) {
        wakeAt_ = idle && now >= due ? TimePoint::max() : due;
        if (wakeAt_ == TimePoint::max()) {
          wake_.wait(lock);
        } else {
          wake_.wait_until(lock, due);
        }
        wakeAt_ = TimePoint::min();
        continue;
      }
      // The share held here keeps the entry alive while its owner drops it from the callback.
      std::shared_ptr<Entry> e = heap_.front();
      remove(*e);
      // The next call of a periodic timer is armed before this one runs, under the lock that
      // Drop takes: a drop that waits for the call also takes out the next one.
      if (e->period > Duration::zero()) place(e, now + e->period);
      running_ = e.get();
      lock.unlock();
      e->fn();
      lock.lock();
      running_ = nullptr;
      done_.notify_all();
    }
  }

  // Needs mu_. Queues e at due, or moves it there; true when it was queued before.
  bool place(const std::shared_ptr<Entry>& e, TimePoint due) {
    const bool was = e->slot != kNotQueued;
    e->due = due;
    if (was) {
      fix(e->slot);
    } else {
      e->slot = heap_.size();
      heap_.push_back(e);
      up(e->slot);
    }
    return was;
  }

  bool remove(Entry& e) {
    if (e.slot == kNotQueued) return false;
    const size_t i = e.slot;
    e.slot = kNotQueued;
    if (i + 1 == heap_.size()) {
      heap_.pop_back();
      return true;
    }
    heap_[i] = std::move(heap_.back());
    heap_.pop_back();
    heap_[i]->slot = i;
    fix(i);
    return true;
  }
  void fix(size_t i) {
    if (i > 0 && heap_[i]->due < heap_[(i - 1) / 2]->due) {
      up(i);
    } else {
      down(i);
    }
  }
  void up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!(heap_[i]->due < heap_[parent]->due)) break;
      swap(i, parent);
      i = parent;
    }
  }
  void down(size_t i) {
    for (;;) {
      size_t least = i;
      for (size_t child : {2 * i + 1, 2 * i + 2}) {
        if (child < heap_.size() && heap_[child]->due < heap_[least]->due) least = child;
      }
      if (least == i) return;
      swap(i, least);
      i = least;
    }
  }
  void swap(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->slot = a;
    heap_[b]->slot = b;
  }

  std::mutex mu_;                 // guards: heap_, every entry's due and slot, running_, wakeAt_,
                                  // promised_, quit_
  std::condition_variable wake_;  // the earliest deadline moved, or quit
  std::condition_variable done_;  // a callback returned
  std::vector<std::shared_ptr<Entry>> heap_;
  const Entry* running_ = nullptr;
  // When the thread wakes by itself at the latest; min while it is awake and will look anyway.
  TimePoint wakeAt_ = TimePoint::min();
  TimePoint promised_ = TimePoint::min();  // the deadline the thread was last woken for
  bool quit_ = false;
  std::thread thread_;  // last: started once everything it touches exists
};

class SystemTimer final : public Timer {
 public:
  SystemTimer(TimerQueue& queue, Duration d, Duration period, std::function<void()> fn)
      : queue_(queue), entry_(std::make_shared<TimerQueue::Entry>(std::move(fn), period)) {
    queue_.Arm(entry_, std::chrono::steady_clock::now() + d);
  }
  ~SystemTimer() override { queue_.Drop(*entry_); }

  bool Stop() override { return queue_.Disarm(*entry_); }
  bool Reset(Duration d) override {
    return queue_.Arm(entry_, std::chrono::steady_clock::now() + d);
  }

 private:
  TimerQueue& queue_;
  const std::shared_ptr<TimerQueue::Entry> entry_;
};

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(queue_, d, Duration::zero(), std::move(fn));
  }
  std::unique_ptr<Timer> Every(Duration period, std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(queue_, period, period, std::move(fn));
  }

 private:
  TimerQueue queue_;
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}
class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock& clock, uint64_t id, Duration period, std::function<void()> fn)
      : clock_(clock), id_(id), period_(period), fn_(std::move(fn)) {}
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
    clock_.armed_[id_] = Entry{clock_.now_ + d, &fn_, period_};
    clock_.changed_.notify_all();
    return was;
  }
  void Arm(Duration d) { clock_.arm(id_, Entry{clock_.Now() + d, &fn_, period_}); }

 private:
  ManualClock& clock_;
  uint64_t id_;
  const Duration period_;
  std::function<void()> fn_;
};

ManualClock::ManualClock(TimePoint start) : now_(start) {}
ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  return newTimer(d, Duration::zero(), std::move(fn));
}

std::unique_ptr<Timer> ManualClock::Every(Duration period, std::function<void()> fn) {
  return newTimer(period, period, std::move(fn));
}

std::unique_ptr<Timer> ManualClock::newTimer(Duration d, Duration period,
                                             std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
  }
  auto timer = std::make_unique<ManualTimer>(*this, id, period, std::move(fn));
  timer->Arm(d);
  return timer;
}

void ManualClock::arm(uint64_t id, Entry entry) {
  std::lock_guard lock(mu_);
  armed_[id] = entry;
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
    const Entry entry = next->second;
    // A copy, so a callback may drop its own timer.
    std::function<void()> fn = *entry.fn;
    armed_.erase(next);
    // As on the system clock: the next call is armed before this one runs.
    if (entry.period > Duration::zero())
      armed_[id] = Entry{now_ + entry.period, entry.fn, entry.period};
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

bool ManualClock::AwaitArmed(std::vector<Duration> left, std::chrono::milliseconds limit) const {
  std::sort(left.begin(), left.end());
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    std::vector<Duration> armed;
    for (const auto& [id, e] : armed_) armed.push_back(e.due - now_);
    std::sort(armed.begin(), armed.end());
    return armed == left;
  });
}

}  // namespace common
