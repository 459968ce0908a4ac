// Bridges between `Context` and Asio, and the one way an Asio operation gets a time limit.
//
// Every limit here is one mechanism, `OpTimer`: a timer set to the earlier of the context's
// deadline and the operation's own limit, which the context's cancellation ends early. What ended
// the wait is told apart in one place: the context when it is done, otherwise the limit.
//
// Coroutines, for operations that honour per-operation cancellation (sockets, timers, connects;
// not `async_resolve`, whose race waits for the lookup to return):
// - `waitDone(ctx, until)` completes when the context is done or `until` passes.
// - `withContext(ctx, op)` races an operation against the context (`op || waitDone(ctx)`): when
//   the context ends first the operation is cancelled through its cancellation slot and the
//   result is `ctx.err()`.
// - `withTimeout(op, limit, ctx)` the same with a limit of the operation's own: when the limit
//   comes first the result is "i/o timeout" (kind Timeout).
// Callback-style code, and operations that cannot be resumed once cut short (a WebSocket read or
// write leaves its stream in an undefined state) and are ended by closing their socket, arm an
// `OpTimer` themselves and act in its end handler.
//
// - `offload(pool, fn)` runs blocking work on the blocking pool and resumes the coroutine on its
//   own executor with the result.
// - `awaitCallback<T>(start)` awaits a callback-style operation (e.g. HTTPClient::requestAsync)
//   and resumes the coroutine on its own executor with the value the callback got.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::net {

namespace asio = boost::asio;

// The error of an operation whose own time limit passed.
inline Error timeoutError() {
  return Error("i/o timeout", ErrorKind::Timeout);
}

// The moment a limit of `limit` from now ends; a limit of zero or less is none.
inline SteadyClock::time_point limitUntil(SteadyClock::duration limit) {
  return limit.count() > 0 ? SteadyClock::now() + limit : SteadyClock::time_point::max();
}

// The end of one operation at a time: the earlier of a context's end and a time limit, kept by one
// timer. Created by `create` and held by a shared pointer (its waits keep it alive). Every call,
// and every end handler, runs on the executor given to `create`, which must be a strand (or an
// otherwise single-threaded executor). The context's hook only posts to it.
class OpTimer : public std::enable_shared_from_this<OpTimer> {
  struct Private {};

 public:
  enum class End { Context, Limit };

  static std::shared_ptr<OpTimer> create(asio::any_io_executor ex) {
    return std::make_shared<OpTimer>(Private{}, std::move(ex));
  }
  OpTimer(Private, asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // Watches an operation: when `ctx` ends or `until` passes, whichever comes first, `onEnd` runs
  // once with what ended it (unless `disarm` came before). Arming again replaces the watch. With
  // the background context and no limit nothing is armed.
  // `onEnd` is called as `onEnd(End)`.
  template <class F>
  void arm(const Context& ctx, SteadyClock::time_point until, F onEnd) {
    if (!start(ctx, until)) return;
    timer_.async_wait([self = shared_from_this(), gen = generation_, onEnd = std::move(onEnd)](
                          const boost::system::error_code& ec) mutable {
      if (self->generation_ != gen) return;  // disarmed or armed again since
      const End end = self->endOf(ec);
      self->ended_ = end;
      self->release();
      onEnd(end);
    });
  }
  // A limit of zero or less: none.
  template <class F>
  void arm(const Context& ctx, SteadyClock::duration limit, F onEnd) {
    arm(ctx, limitUntil(limit), std::move(onEnd));
  }

  // Stops watching: an end already on its way is dropped. Gives what ended the watched operation,
  // if anything did.
  std::optional<End> disarm() {
    if (armed_) {
      release();
      timer_.cancel();
    }
    return std::exchange(ended_, std::nullopt);
  }

  // The coroutine form: completes when `ctx` ends or `until` passes (never, for the background
  // context without a limit), or when the awaiting coroutine is cancelled through its slot.
  asio::awaitable<std::optional<End>> wait(Context ctx, SteadyClock::time_point until) {
    if (!start(ctx, until)) timer_.expires_at(SteadyClock::time_point::max());
    const auto gen = generation_;
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled by the awaiting side (the race was lost): no end of its own.
    if (generation_ == gen && !(ec && !byContext_)) ended_ = endOf(ec);
    co_return disarm();
  }

 private:
  // Sets the timer for a new watch and hooks the context; false when nothing can end it.
  bool start(const Context& ctx, SteadyClock::time_point until) {
    disarm();
    const auto gen = ++generation_;
    byContext_ = false;
    auto deadline = ctx.deadline();
    limitFirst_ = !deadline || until < *deadline;
    if (!ctx.canEnd() && until == SteadyClock::time_point::max()) return false;
    armed_ = true;
    if (ctx.done()) {
      byContext_ = true;
      timer_.expires_at(SteadyClock::time_point::min());
      return true;
    }
    timer_.expires_at(limitFirst_ ? until : *deadline);
    if (ctx.canEnd()) {
      std::weak_ptr<OpTimer> weak = shared_from_this();
      hook_ = ctx.onCancel([weak, gen] {
        auto self = weak.lock();
        if (!self) return;
        auto ex = self->timer_.get_executor();
        asio::post(ex, [self = std::move(self), gen] {
          if (self->generation_ != gen) return;
          self->byContext_ = true;
          self->timer_.cancel();
        });
      });
    }
    return true;
  }

  // What ended a watch whose wait completed with `ec` (cancelled: by the context's hook).
  End endOf(const boost::system::error_code& ec) const {
    if (ec || byContext_ || !limitFirst_) return End::Context;
    return End::Limit;
  }

  void release() {
    ++generation_;
    armed_ = false;
    hook_.reset();
  }

  asio::steady_timer timer_;
  CancelHook hook_;
  std::uint64_t generation_ = 0;  // one per watch: ends meant for an earlier one are dropped
  bool armed_ = false;
  bool byContext_ = false;   // the context's cancellation ended the watch
  bool limitFirst_ = false;  // the limit comes before the context's deadline
  std::optional<End> ended_;
};

// Completes when the context is done or `until` passes.
inline asio::awaitable<void> waitDone(Context ctx, SteadyClock::time_point until = SteadyClock::time_point::max()) {
  if (ctx.done() || until <= SteadyClock::now()) co_return;
  auto timer = OpTimer::create(co_await asio::this_coro::executor);
  co_await timer->wait(std::move(ctx), until);
}

namespace detail {

// Runs `op` until `ctx` ends or `until` passes; none when that came first (`op` is cancelled
// through its cancellation slot then). Nothing is raced when nothing can end it.
template <class T>
asio::awaitable<std::optional<T>> race(Context ctx, SteadyClock::time_point until, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (!ctx.canEnd() && until == SteadyClock::time_point::max()) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || waitDone(std::move(ctx), until));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

inline Error contextError(const Context& ctx) {
  auto e = ctx.err();
  return e ? canceledError() : e.error();
}

}  // namespace detail

template <class T>
asio::awaitable<Result<T>> withContext(Context ctx, asio::awaitable<Result<T>> op) {
  if (auto e = ctx.err(); !e) co_return std::unexpected(e.error());
  auto r = co_await detail::race(ctx, SteadyClock::time_point::max(), std::move(op));
  if (r) co_return std::move(*r);
  co_return std::unexpected(detail::contextError(ctx));
}

// A limit of zero or less: none. The context's error when the context ends first.
template <class T>
asio::awaitable<Result<T>> withTimeout(asio::awaitable<Result<T>> op, SteadyClock::duration limit,
                                       Context ctx = Context::background()) {
  if (auto e = ctx.err(); !e) co_return std::unexpected(e.error());
  auto r = co_await detail::race(ctx, limitUntil(limit), std::move(op));
  if (r) co_return std::move(*r);
  if (auto e = ctx.err(); !e) co_return std::unexpected(e.error());
  co_return std::unexpected(timeoutError());
}

template <class F>
auto offload(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool,
        [fn = std::move(fn)]() mutable -> asio::awaitable<void> {
          fn();
          co_return;
        },
        asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(
        pool, [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
  }
}

// Calls `start(done)`, which begins an operation that calls `done(T)` exactly once, on any thread
// (before `start` returns too); the coroutine resumes on its own executor with that value. The
// operation must end by itself (a time limit or a context of its own): the coroutine waits for it.
template <class T, class Start>
asio::awaitable<T> awaitCallback(Start start) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::function<void(T)>([shared = std::move(shared), ex](T value) mutable {
          asio::post(ex,
                     [shared = std::move(shared), value = std::move(value)]() mutable { (*shared)(std::move(value)); });
        }));
      },
      asio::use_awaitable);
}

}  // namespace vask::net
