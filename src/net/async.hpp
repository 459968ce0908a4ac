// Bridges between `Context` and Asio coroutines.
//
// - `waitDone(ctx)` completes when the context is done (canceled or past its deadline).
// - `withContext(ctx, op)` races an operation against the context: when the context ends first
//   the operation is cancelled through its cancellation slot and the result is `ctx.err()`.
// - `offload(pool, fn)` runs blocking work on the blocking pool and resumes the coroutine on its
//   own executor with the result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::net {

namespace asio = boost::asio;

inline asio::awaitable<void> waitDone(Context ctx) {
  if (ctx.done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  if (auto d = ctx.deadline()) {
    timer->expires_at(*d);
  } else {
    timer->expires_at(asio::steady_timer::time_point::max());
  }
  auto hook = ctx.onCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template <class T>
asio::awaitable<Result<T>> withContext(Context ctx, asio::awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  if (auto e = ctx.err(); !e) co_return std::unexpected(e.error());
  auto r = co_await (std::move(op) || waitDone(ctx));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  auto e = ctx.err();
  co_return std::unexpected(e ? canceledError() : e.error());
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

}  // namespace vask::net
