// The time limit of an Asio operation: withTimeout / withContext for coroutines, OpTimer for
// callback-style code.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <thread>

#include "net/async.hpp"
#include "net/runtime.hpp"

namespace vask::net {
namespace {

using namespace std::chrono_literals;
using stream = asio::local::stream_protocol;

template <class T>
T run(const asio::strand<asio::io_context::executor_type>& strand, asio::awaitable<T> op) {
  return asio::co_spawn(strand, std::move(op), asio::use_future).get();
}

asio::awaitable<Result<int>> answer(Result<int> r) {
  co_return r;
}

asio::awaitable<Result<std::string>> readSome(stream::socket& s) {
  char buf[64];
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  co_return std::string(buf, n);
}

class AsyncTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(rt.io());
};

TEST_F(AsyncTest, AnOperationThatEndsFirstGivesItsOwnResult) {
  auto [ctx, cancel] = Context::background().withCancel();
  auto r = run(strand, withTimeout(answer(42), 10s, ctx));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);

  r = run(strand, withTimeout(answer(fail("refused", ErrorKind::NotFound)), 10s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));

  r = run(strand, withContext(Context::background(), answer(7)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  cancel();
}

TEST_F(AsyncTest, AContextDoneBeforehandDoesNotStartTheOperation) {
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  bool started = false;
  auto op = [&]() -> asio::awaitable<Result<int>> {
    started = true;
    co_return 1;
  };
  auto r = run(strand, withTimeout(op(), 10s, ctx));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  r = run(strand, withContext(ctx, op()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_FALSE(started);
}

// A read that never completes on its own, cut short each way: the error says what ended it, and
// the socket is left usable (the read was cancelled, not abandoned while pending).
TEST_F(AsyncTest, WhatEndsAPendingOperationAndTheResourceAfterwards) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, CancelFn>()> context;
    bool cancelWhilePending;
    std::chrono::milliseconds limit;
    bool throughWithContext;
    std::string wantText;
    ErrorKind wantKind;
  } cases[] = {
      {"the limit", [] { return std::pair<Context, CancelFn>(); }, false, 50ms, false, "i/o timeout",
       ErrorKind::Timeout},
      {"the context's deadline before the limit", [] { return Context::background().withTimeout(50ms); }, false, 10s,
       false, "context deadline exceeded", ErrorKind::Deadline},
      {"the context cancelled", [] { return Context::background().withCancel(); }, true, 10s, false,
       "context canceled", ErrorKind::Canceled},
      {"a parent cancelled",
       [] {
         auto [parent, cancelParent] = Context::background().withCancel();
         auto [child, release] = parent.withTimeout(10s);
         (void)release;  // the child goes when its parent does
         return std::pair{child, cancelParent};
       },
       true, 0ms, false, "context canceled", ErrorKind::Canceled},
      {"the context, through withContext", [] { return Context::background().withCancel(); }, true, 0ms, true,
       "context canceled", ErrorKind::Canceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream::socket mine(strand), peer(rt.io());
    asio::local::connect_pair(mine, peer);
    auto [ctx, cancel] = c.context();
    std::thread canceller;
    if (c.cancelWhilePending) {
      // Whether the cancel comes before the read or during it, the result is the same.
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(20ms);
        cancel();
      });
    }
    auto r = c.throughWithContext ? run(strand, withContext(ctx, readSome(mine)))
                                  : run(strand, withTimeout(readSome(mine), c.limit, ctx));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.wantText);
    EXPECT_TRUE(r.error().is(c.wantKind));

    asio::write(peer, asio::buffer("x", 1));
    auto again = run(strand, withTimeout(readSome(mine), 10s));
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, "x");
    if (cancel) cancel();
  }
}

// --- OpTimer ---

// Runs `fn` on the strand and waits for it.
void onStrand(const asio::strand<asio::io_context::executor_type>& strand, std::function<void()> fn) {
  std::promise<void> done;
  asio::post(strand, [&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

TEST_F(AsyncTest, OpTimerTellsTheLimitFromTheContext) {
  auto timer = OpTimer::create(strand);
  {  // the limit
    std::promise<OpTimer::End> ended;
    onStrand(strand, [&] { timer->arm(Context::background(), 20ms, [&](OpTimer::End e) { ended.set_value(e); }); });
    EXPECT_EQ(ended.get_future().get(), OpTimer::End::Limit);
    std::optional<OpTimer::End> seen;
    onStrand(strand, [&] { seen = timer->disarm(); });
    EXPECT_EQ(seen, OpTimer::End::Limit);
  }
  {  // the context's cancellation, before a limit it would never reach
    auto [ctx, cancel] = Context::background().withCancel();
    std::promise<OpTimer::End> ended;
    onStrand(strand, [&, c = ctx] { timer->arm(c, 10s, [&](OpTimer::End e) { ended.set_value(e); }); });
    cancel();
    EXPECT_EQ(ended.get_future().get(), OpTimer::End::Context);
  }
  {  // the context's deadline, before the limit
    auto [ctx, release] = Context::background().withTimeout(20ms);
    std::promise<OpTimer::End> ended;
    onStrand(strand, [&, c = ctx] { timer->arm(c, 10s, [&](OpTimer::End e) { ended.set_value(e); }); });
    EXPECT_EQ(ended.get_future().get(), OpTimer::End::Context);
    release();
  }
}

// Disarming drops an end already on its way, and a cancellation meant for an earlier watch does
// not end the next one.
TEST_F(AsyncTest, OpTimerDropsEndsOfEarlierWatches) {
  auto timer = OpTimer::create(strand);
  auto [first, cancelFirst] = Context::background().withCancel();
  auto [second, cancelSecond] = Context::background().withCancel();
  int ends = 0;
  std::promise<OpTimer::End> ended;
  std::optional<OpTimer::End> afterDisarm;
  onStrand(strand, [&, f = first, s = second, cancelFirst = cancelFirst] {
    // Already past: its expiry is queued at once, and disarmed before it can run.
    timer->arm(Context::background(), SteadyClock::now() - 1ms, [&](OpTimer::End) { ++ends; });
    afterDisarm = timer->disarm();
    // Cancelled on this thread: its hook posts behind this handler, after the next arm.
    timer->arm(f, 10s, [&](OpTimer::End) { ++ends; });
    cancelFirst();
    timer->arm(s, 50ms, [&](OpTimer::End e) {
      ++ends;
      ended.set_value(e);
    });
  });
  EXPECT_FALSE(afterDisarm.has_value());
  EXPECT_EQ(ended.get_future().get(), OpTimer::End::Limit) << "ended by the first watch's cancellation";
  cancelSecond();
  int seen = 0;
  onStrand(strand, [&] { seen = ends; });  // behind every handler queued before
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace vask::net
