#include "core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vask {

// A context costs an allocation and nothing else until something waits on it. Children are not
// registered with their parent, nor deadlines with the deadline thread: done() and err() look up
// the chain of ancestors instead. Only when a hook is added (blocking code waiting through
// waitFor or onCancel, a coroutine through net::withContext) is the context linked to its
// ancestors, so that their cancellation reaches the hook, and its deadline handed to the deadline
// thread, which is started by the first such deadline. Hooks run after the context's lock is
// released, so a hook may use any context freely.
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<SteadyClock::time_point> deadline;  // the earliest of its own and its ancestors'
  std::atomic<bool> isDone{false};
  std::optional<Error> cause;  // written once, before isDone is published

  std::mutex mu;  // guards everything below
  std::condition_variable fired;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t nextHook = 1;
  bool linked = false;      // registered with the parent, so that its cancellation reaches this one
  bool timerArmed = false;  // the deadline was handed to the deadline thread
  bool firing = false;      // cancel() is running the hooks it took out of the map
  std::thread::id firingThread;
  CancelHook parentHook;
  std::uint64_t timerId = 0;

  ~State();
  void cancel(const Error& why);
  // Links this context and its ancestors up the chain (idempotent).
  void link();
  // A waiter's hook: links, arms the deadline, then adds the hook; runs it at once (and gives 0)
  // when the context is already done.
  std::uint64_t addHook(std::function<void()> fn);
  // Adds a hook without linking or arming. 0 when it ran at once.
  std::uint64_t addLinkHook(std::function<void()> fn);
  // Removes a hook; when another thread has already taken it for running, waits until the hooks
  // of that cancellation have run.
  void removeHook(std::uint64_t id);
  // The nearest context of the chain (this one first) that is done, or null.
  const State* doneAncestor() const {
    for (auto* s = this; s; s = s->parent.get()) {
      if (s->isDone.load(std::memory_order_acquire)) return s;
    }
    return nullptr;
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
  std::map<std::uint64_t, std::function<void()>> run;
  CancelHook link;
  std::uint64_t timer = 0;
  {
    std::lock_guard lk(mu);
    if (isDone.load(std::memory_order_relaxed)) return;
    cause = why;
    isDone.store(true, std::memory_order_release);
    run.swap(hooks);
    firing = !run.empty();
    firingThread = std::this_thread::get_id();
    link = std::move(parentHook);
    timer = std::exchange(timerId, 0);
  }
  for (auto& [id, fn] : run) fn();
  const bool ran = !run.empty();
  // The hooks' captures go before a thread that drops its hook is let go: that thread may then
  // destroy what they refer to.
  run.clear();
  if (ran) {
    {
      std::lock_guard lk(mu);
      firing = false;
    }
    fired.notify_all();
  }
  // Release the registrations that kept this context linked to its parent and the timer.
  link.reset();
  if (timer != 0) DeadlineTimer::instance().remove(timer);
}

void Context::State::link() {
  {
    std::lock_guard lk(mu);
    if (linked || isDone.load(std::memory_order_relaxed)) return;
    linked = true;
  }
  if (!parent) return;
  parent->link();
  std::weak_ptr<State> weak = weak_from_this();
  auto* p = parent.get();  // outlives the hook: this state keeps it alive and unregisters first
  auto id = parent->addLinkHook([weak, p] {
    if (auto child = weak.lock()) child->cancel(*p->cause);
  });
  if (id == 0) return;
  std::lock_guard lk(mu);
  parentHook = CancelHook(parent, id);
}

std::uint64_t Context::State::addHook(std::function<void()> fn) {
  link();
  bool arm = false;
  {
    std::lock_guard lk(mu);
    if (deadline && !timerArmed && !isDone.load(std::memory_order_relaxed)) arm = timerArmed = true;
  }
  if (arm) {
    auto id = DeadlineTimer::instance().add(*deadline, weak_from_this());
    std::unique_lock lk(mu);
    if (isDone.load(std::memory_order_relaxed)) {
      lk.unlock();
      DeadlineTimer::instance().remove(id);
    } else {
      timerId = id;
    }
  }
  return addLinkHook(std::move(fn));
}

std::uint64_t Context::State::addLinkHook(std::function<void()> fn) {
  std::unique_lock lk(mu);
  if (isDone.load(std::memory_order_relaxed)) {
    lk.unlock();
    fn();
    return 0;
  }
  auto id = nextHook++;
  hooks.emplace(id, std::move(fn));
  return id;
}

void Context::State::removeHook(std::uint64_t id) {
  std::unique_lock lk(mu);
  if (hooks.erase(id) != 0) return;
  // Not in the map: it has run, or a cancellation took it and may be running it right now.
  if (firing && firingThread != std::this_thread::get_id()) fired.wait(lk, [&] { return !firing; });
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
  if (state_) s->deadline = state_->deadline;
  return {Context(s), CancelFn(s)};
}

std::pair<Context, CancelFn> Context::withDeadline(SteadyClock::time_point at) const {
  auto [ctx, cancel] = withCancel();
  auto& s = *ctx.state_;
  if (!s.deadline || at < *s.deadline) s.deadline = at;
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
  if (state_->doneAncestor()) return true;
  return state_->deadline && SteadyClock::now() >= *state_->deadline;
}

Status Context::err() const {
  if (!state_) return ok();
  if (auto* d = state_->doneAncestor()) return std::unexpected(*d->cause);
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
  WakeOnCancel wake(*this, m, cv);
  std::unique_lock lk(m);
  cv.wait_until(lk, until, [&] { return done(); });
  lk.unlock();
  return done();
}

}  // namespace vask
