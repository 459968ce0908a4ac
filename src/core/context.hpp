// Cancellation and deadlines, shared by blocking code and coroutines.
//
// A `Context` is a cheap handle (shared state) that is "done" once it is canceled explicitly,
// once its deadline passes, or once an ancestor is done. Children derive from a parent with
// `withCancel`, `withTimeout` or `withDeadline`; the returned `CancelFn` cancels the child and
// releases its registrations (call it when the work is finished, like a scope guard).
//
// `onCancel` hooks run exactly once when the context becomes done: on the canceling thread for
// an explicit cancel, on the deadline thread when a deadline passes. Hooks must be short and must
// not block (post work to an executor instead). A hook registered on a done context runs at once.
// Destroying the returned `CancelHook` unregisters it and waits if it is running at that moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace vask {

using SteadyClock = std::chrono::steady_clock;

class Context;

class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { reset(); }
  void reset();

 private:
  friend class Context;
  CancelHook(std::shared_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<void> state_;
  std::uint64_t id_ = 0;
};

// Cancels the context it came with; idempotent, callable from any thread.
class CancelFn {
 public:
  CancelFn() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Context;
  explicit CancelFn(std::shared_ptr<void> s) : state_(std::move(s)) {}
  std::shared_ptr<void> state_;
};

class Context {
 public:
  // The background context: never done.
  Context();
  static Context background() { return Context(); }

  std::pair<Context, CancelFn> withCancel() const;
  std::pair<Context, CancelFn> withDeadline(SteadyClock::time_point deadline) const;
  std::pair<Context, CancelFn> withTimeout(SteadyClock::duration timeout) const {
    return withDeadline(SteadyClock::now() + timeout);
  }

  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyClock::time_point> deadline() const;
  // Time left until the deadline (zero when passed); none without a deadline.
  std::optional<SteadyClock::duration> remaining() const;
  bool done() const;
  // False for the background context, which nothing ever ends: waiting on it needs neither a
  // hook nor a timer.
  bool canEnd() const { return static_cast<bool>(state_); }
  // ok() while not done; otherwise "context canceled" (kind Canceled) or
  // "context deadline exceeded" (kind Deadline).
  Status err() const;

  [[nodiscard]] CancelHook onCancel(std::function<void()> hook) const;

  // Blocks the calling thread until the context is done or `timeout` passes; true when done.
  bool waitFor(SteadyClock::duration timeout) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

// Blocking waits on a condition variable that a context's end must also wake.
//
// `WakeOnCancel` notifies `cv` (under `mu`, so that no waiter misses it between its check and its
// sleep) when `ctx` ends. Declare it before taking `mu`: it then outlives the lock, and its
// destructor, which waits for a hook that is running and that hook takes `mu`, never runs with
// the lock held.
class WakeOnCancel {
 public:
  WakeOnCancel(const Context& ctx, std::mutex& mu, std::condition_variable& cv)
      : hook_(ctx.onCancel([&mu, &cv] {
          std::lock_guard lk(mu);
          cv.notify_all();
        })) {}

 private:
  CancelHook hook_;
};

// Blocks until `pred()` holds or `ctx` is done, and returns `pred()` as it was last seen under
// the lock. `pred` runs with `mu` held.
template <class Pred>
bool waitUntil(const Context& ctx, std::mutex& mu, std::condition_variable& cv, Pred pred) {
  WakeOnCancel wake(ctx, mu, cv);
  std::unique_lock lk(mu);
  bool held = false;
  cv.wait(lk, [&] { return (held = pred()) || ctx.done(); });
  return held;
}

}  // namespace vask
