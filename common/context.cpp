#include "common/context.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace common {

namespace {

// Callbacks by registration id, in the order registered (ids only grow, so appending keeps the
// order). A vector rather than a map: a queue's waiter registers and releases on every wait,
// and the vector reuses its room where a map would allocate a node each time.
using Callbacks = std::vector<std::pair<uint64_t, std::function<void()>>>;

void eraseId(Callbacks& callbacks, uint64_t id) {
  auto it = std::lower_bound(callbacks.begin(), callbacks.end(), id,
                             [](const auto& entry, uint64_t key) { return entry.first < key; });
  if (it != callbacks.end() && it->first == id) callbacks.erase(it);
}

}  // namespace

struct Context::State {
  std::atomic<bool> done{false};  // guards: the end, for a Done that takes no mu; set under mu
  std::mutex mu;  // guards: all below; the canceler, the waiters and the registrations meet there
  std::condition_variable cv;
  std::optional<Error> err;
  Callbacks callbacks;
  // The callbacks of a cancelation still to run, and the one running now: a registration that is
  // released meanwhile drops its callback or waits for it to finish, so the callback never
  // touches an owner that has gone.
  Callbacks firing;
  uint64_t running = 0;
  std::thread::id runningThread;
  uint64_t nextId = 1;
  Registration parentLink;
  std::unique_ptr<Timer> timer;

  void Cancel(const Error& why) {
    Registration link;
    std::unique_ptr<Timer> deadline;
    {
      std::lock_guard lock(mu);
      if (done.load()) return;
      err = why;
      done.store(true);
      firing.swap(callbacks);
      link = std::move(parentLink);
      deadline = std::move(timer);
    }
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (firing.empty()) break;
        auto next = firing.begin();
        fn = std::move(next->second);
        running = next->first;
        runningThread = std::this_thread::get_id();
        firing.erase(next);
      }
      fn();
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      cv.notify_all();
    }
    if (deadline) deadline->Stop();
    // link and deadline are released here, outside the lock: the parent's lock and the timer's
    // thread may be taken by them.
  }
};

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Context::Registration::Release() {
  if (state_ && id_ != 0) {
    std::unique_lock lock(state_->mu);
    eraseId(state_->callbacks, id_);
    eraseId(state_->firing, id_);
    state_->cv.wait(lock, [&] {
      return state_->running != id_ || state_->runningThread == std::this_thread::get_id();
    });
  }
  state_.reset();
  id_ = 0;
}

Context::Context() = default;

bool Context::Done() const { return state_ && state_->done.load(); }

Status Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  return Fail(*state_->err);
}

void Context::Wait() const {
  if (!state_) {
    // A background context never ends; waiting on it is a programming error that would hang.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(); });
}

bool Context::WaitFor(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done.load(); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done.load()) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  std::weak_ptr<Context::State> weak = state;
  if (parent.state_) {
    // The child holds its link to the parent, so a child that ends or dies leaves the parent's
    // callback list.
    std::weak_ptr<Context::State> weakParent = parent.state_;
    Context::Registration link = parent.OnDone([weak, weakParent] {
      auto p = weakParent.lock();
      auto s = weak.lock();
      if (!s) return;
      Error why = ErrCanceled;
      if (p) {
        std::lock_guard lock(p->mu);
        if (p->err) why = *p->err;
      }
      s->Cancel(why);
    });
    std::lock_guard lock(state->mu);
    state->parentLink = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<Context::State> weak = ctx.state_;
  auto timer = clock.AfterFunc(d, [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lock(ctx.state_->mu);
    if (!ctx.state_->done.load()) ctx.state_->timer = std::move(timer);
  }
  return {ctx, cancel};
}

Status Sleep(const Context& ctx, Duration d, Clock& clock) {
  auto [timed, cancel] = WithTimeout(ctx, d, clock);
  timed.Wait();
  cancel();
  if (ctx.Done()) return ctx.Err();
  return {};
}

}  // namespace common
