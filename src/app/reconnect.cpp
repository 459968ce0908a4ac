/*
 * Runs two nested loops on the calling thread: the outer one waits for a disconnection, the inner
 * one repeats connect and subscribe until both succeed. The delay starts again at one second for
 * each disconnection.
 */
#include "app/reconnect.hpp"

#include <condition_variable>
#include <mutex>

#include "core/log.hpp"
#include "mqtt/instance.hpp"

namespace vask::app {

namespace {

// Blocks until `a` or `b` is done.
void waitEither(const Context& a, const Context& b) {
  std::mutex mu;
  std::condition_variable cv;
  // Lets the end of `b` wake the wait on `a`; declared last so that it is destroyed before the
  // mutex and condition variable it uses.
  WakeOnCancel wakeOnB(b, mu, cv);
  (void)waitUntil(a, mu, cv, [&] { return b.done(); });
}

}  // namespace

void runReconnectLoop(const ReconnectLoop& loop) {
  auto sleep = loop.sleep;
  if (!sleep) sleep = [&ctx = loop.ctx](std::chrono::nanoseconds d) { (void)ctx.waitFor(d); };
  for (;;) {
    waitEither(loop.ctx, mqtt::Instance::DisconnectedOf(loop.instance.get()));
    if (loop.ctx.done()) return;
    log::warn().msg("MQTT disconnected, start reconnect loop");
    std::chrono::nanoseconds backoff = kReconnectBackoffStart;
    for (;;) {
      if (loop.ctx.done()) return;
      if (loop.closeSubscriber) loop.closeSubscriber();
      auto [attemptCtx, release] = loop.ctx.withTimeout(loop.connectTimeout);
      // A null instance becomes an ordinary failed attempt, so it is retried with the same delay.
      auto st = loop.instance ? loop.instance->Connect(attemptCtx) : Status(fail("mqtt5: instance is nil"));
      release();
      if (!st) {
        log::warn().err(st.error()).dur("backoff", backoff).msg("MQTT reconnect failed");
      } else {
        auto sub = loop.resubscribe ? loop.resubscribe() : ok();
        // A connection without its subscriptions does not count as restored.
        if (sub) break;
        log::error().err(sub.error()).msg("MQTT re-subscribe failed after reconnect, will retry");
        // The next Connect starts from a clean state.
        loop.instance->markDisconnectedWithReason(0);
      }
      sleep(backoff);
      // Doubling 16 seconds gives 32, which is capped at 30.
      if (backoff < kReconnectBackoffMax)
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kReconnectBackoffMax);
    }
    if (loop.reconnected) loop.reconnected();
    log::info().msg("MQTT reconnected and subscriptions restored");
  }
}

}  // namespace vask::app
