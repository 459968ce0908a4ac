#include "core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vask {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<SteadyClock::time_point> deadline;
  std::atomic<bool> isDone{false};
  std::optional<Error> cause;  // written once, before isDone is published
  // Recursive: hooks run under it, and a hook may touch the same context (err(), children).
  std::recursive_mutex mu;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t nextHook = 1;
  CancelHook parentHook;
  std::uint64_t timerId = 0;

  ~State();
  void cancel(const Error& why);
  std::uint64_t addHook(std::function<void()> fn);  // 0 when it ran at once
  void removeHook(std::uint64_t id) {
    std::lock_guard lk(mu);
    hooks.erase(id);
  }
};

namespace {

// One process-wide thread that cancels contexts whose deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives every context
    return *t;
  }

  std::uint64_t add(SteadyClock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    auto id = ++nextId_;
    auto it = queue_.emplace(at, Entry{id, std::move(s)});
    byId_.emplace(id, it);
    // Wake the thread only when it sleeps past the new deadline. Entries removed since it fell
    // asleep do not move its alarm, so deadlines that keep being added and removed (one per
    // request) cost no wake-up of their own.
    if (at < sleepsUntil_) {
      sleepsUntil_ = at;
      cv_.notify_one();
    }
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    if (auto f = byId_.find(id); f != byId_.end()) {
      queue_.erase(f->second);
      byId_.erase(f);
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<Context::State> state;
  };

  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleepsUntil_ = SteadyClock::time_point::max();
        cv_.wait(lk);
        sleepsUntil_ = SteadyClock::time_point::min();
        continue;
      }
      auto it = queue_.begin();
      if (it->first > SteadyClock::now()) {
        // A copy: wait_until reads the time again after waking, when `remove` may have erased
        // the entry in the meantime.
        const auto at = it->first;
        sleepsUntil_ = at;
        cv_.wait_until(lk, at);
        sleepsUntil_ = SteadyClock::time_point::min();
        continue;
      }
      auto weak = std::move(it->second.state);
      byId_.erase(it->second.id);
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->cancel(deadlineError());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, Entry> queue_;
  std::unordered_map<std::uint64_t, std::multimap<SteadyClock::time_point, Entry>::iterator> byId_;
  std::uint64_t nextId_ = 0;
  // When the thread wakes up by itself: max() while it waits for an entry, min() while it is
  // awake (it looks at the queue again before sleeping, so nobody needs to wake it).
  SteadyClock::time_point sleepsUntil_ = SteadyClock::time_point::min();
};

}  // namespace

Context::State::~State() {
  parentHook.reset();
  if (timerId != 0) DeadlineTimer::instance().remove(timerId);
}

void Context::State::cancel(const Error& why) {
  {
    std::lock_guard lk(mu);
    if (isDone.load(std::memory_order_relaxed)) return;
    cause = why;
    isDone.store(true, std::memory_order_release);
    auto run = std::move(hooks);
    hooks.clear();
    for (auto& [id, fn] : run) fn();
  }
  // Release the registrations that kept this context linked to its parent and the timer.
  parentHook.reset();
  if (timerId != 0) {
    DeadlineTimer::instance().remove(timerId);
  }
}

std::uint64_t Context::State::addHook(std::function<void()> fn) {
  std::unique_lock lk(mu);
  if (isDone.load(std::memory_order_relaxed)) {
    fn();
    return 0;
  }
  auto id = nextHook++;
  hooks.emplace(id, std::move(fn));
  return id;
}

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelHook::reset() {
  if (state_ && id_ != 0) static_cast<Context::State*>(state_.get())->removeHook(id_);
  state_.reset();
  id_ = 0;
}

void CancelFn::operator()() const {
  if (state_) static_cast<Context::State*>(state_.get())->cancel(canceledError());
}

Context::Context() = default;

std::pair<Context, CancelFn> Context::withCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  if (state_) {
    s->deadline = state_->deadline;
    std::weak_ptr<State> weak = s;
    auto* parent = state_.get();
    auto id = parent->addHook([weak, parent] {
      if (auto child = weak.lock()) child->cancel(*parent->cause);
    });
    if (id != 0) s->parentHook = CancelHook(state_, id);
  }
  return {Context(s), CancelFn(s)};
}

std::pair<Context, CancelFn> Context::withDeadline(SteadyClock::time_point at) const {
  auto [ctx, cancel] = withCancel();
  auto& s = *ctx.state_;
  if (!s.deadline || at < *s.deadline) {
    s.deadline = at;
    if (!s.isDone.load(std::memory_order_acquire)) {
      s.timerId = DeadlineTimer::instance().add(at, ctx.state_);
    }
  }
  return {std::move(ctx), std::move(cancel)};
}

std::optional<SteadyClock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<SteadyClock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - SteadyClock::now();
  return left > SteadyClock::duration::zero() ? left : SteadyClock::duration::zero();
}

bool Context::done() const {
  if (!state_) return false;
  if (state_->isDone.load(std::memory_order_acquire)) return true;
  return state_->deadline && SteadyClock::now() >= *state_->deadline;
}

Status Context::err() const {
  if (!state_) return ok();
  if (state_->isDone.load(std::memory_order_acquire)) return std::unexpected(*state_->cause);
  if (state_->deadline && SteadyClock::now() >= *state_->deadline) return std::unexpected(deadlineError());
  return ok();
}

CancelHook Context::onCancel(std::function<void()> hook) const {
  if (!state_) return {};
  auto id = state_->addHook(std::move(hook));
  if (id == 0) return {};
  return CancelHook(state_, id);
}

bool Context::waitFor(SteadyClock::duration timeout) const {
  if (done()) return true;
  auto until = SteadyClock::now() + timeout;
  if (auto d = deadline(); d && *d < until) until = *d;
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto hook = onCancel([&] {
    std::lock_guard lk(m);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  cv.wait_until(lk, until, [&] { return fired; });
  lk.unlock();
  hook.reset();
  return done();
}

}  // namespace vask
