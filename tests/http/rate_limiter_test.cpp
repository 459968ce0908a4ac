// Per-client-address rate limiting: the key rule, the buckets, the sweep and the 429 answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/access_log.hpp"
#include "http/harness.hpp"
#include "http/rate_limiter.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace vask::http {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
  Clock::time_point start = Clock::now();
  std::function<Clock::time_point()> fn() const {
    return [t = ticks, s = start] { return s + Clock::duration(t->load()); };
  }
  void advance(Clock::duration d) { ticks->fetch_add(d.count()); }
};

TEST(GetClientIP, TakesTheFirstRuleThatGivesAnAddress) {
  struct Case {
    const char* realIP;  // nullptr: header absent
    const char* forwarded;
    const char* remote;
    const char* want;
  };
  const Case cases[] = {
      {" 198.51.100.7 ", "203.0.113.1", "10.0.0.1:5000", "198.51.100.7"},
      {nullptr, " 203.0.113.1 , 10.0.0.9", "10.0.0.1:5000", "203.0.113.1"},
      {"", "203.0.113.1", "10.0.0.1:5000", "203.0.113.1"},
      {"  ", "203.0.113.1", "10.0.0.1:5000", "203.0.113.1"},
      {nullptr, ",10.0.0.9", "10.0.0.1:5000", ""},  // a leading comma gives the empty key
      {nullptr, "not-an-ip", "10.0.0.1:5000", "not-an-ip"},
      {nullptr, nullptr, "10.0.0.1:5000", "10.0.0.1"},
      {nullptr, nullptr, "[2001:db8::1]:443", "2001:db8::1"},
      {nullptr, nullptr, "odd-address", "odd-address"},
  };
  for (const auto& c : cases) {
    Request r;
    if (c.realIP) r.header.add("X-Real-IP", c.realIP);
    if (c.forwarded) r.header.add("X-Forwarded-For", c.forwarded);
    r.remoteAddr = c.remote;
    EXPECT_EQ(GetClientIP(r), c.want) << (c.realIP ? c.realIP : "-") << " | " << (c.forwarded ? c.forwarded : "-");
  }
}

TEST(TokenBucket, StartsFullRefillsAndCaps) {
  auto t = Clock::now();
  TokenBucket b(10, 20, t);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(b.allow(t)) << i;
  EXPECT_FALSE(b.allow(t));
  EXPECT_FALSE(b.allow(t + 99ms));  // 0.99 tokens
  EXPECT_TRUE(b.allow(t + 100ms));
  EXPECT_FALSE(b.allow(t + 100ms));
  // A long pause refills to the cap, not beyond.
  t += 1h;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(b.allow(t)) << i;
  EXPECT_FALSE(b.allow(t));
}

class LimiterTest : public ::testing::Test {
 protected:
  ~LimiterTest() override { runtime.stop(); }
  net::Runtime runtime{1, 1};
  FakeClock clock;
};

TEST_F(LimiterTest, KeysHaveSeparateBuckets) {
  auto l = IPRateLimiter::NewIPRateLimiter(0, 0, 0s, 0s, runtime.io().get_executor(), clock.fn());
  EXPECT_EQ(l->rate(), 10);
  EXPECT_EQ(l->burst(), 20);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l->Allow("a"));
  EXPECT_FALSE(l->Allow("a"));
  EXPECT_TRUE(l->Allow("b"));
  clock.advance(100ms);
  EXPECT_TRUE(l->Allow("a"));
  EXPECT_FALSE(l->Allow("a"));
  EXPECT_EQ(l->size(), 2u);
}

TEST_F(LimiterTest, FirstRequestsFromOneAddressShareOneBucket) {
  // No refill worth a token during the test: exactly `burst` requests pass in total.
  auto l = IPRateLimiter::NewIPRateLimiter(1e-9, 50, 0s, 0s, runtime.io().get_executor());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) allowed += l->Allow("203.0.113.5") ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 50);
  EXPECT_EQ(l->size(), 1u);
}

TEST_F(LimiterTest, CleanupForgetsAddressesIdleLongerThanTheExpiry) {
  LogCapture logs;
  auto l = IPRateLimiter::NewIPRateLimiter(10, 20, 1h, 10min, runtime.io().get_executor(), clock.fn());
  for (int i = 0; i < 20; ++i) l->Allow("old");
  EXPECT_FALSE(l->Allow("old"));
  clock.advance(5min);
  l->Allow("recent");
  clock.advance(5min);  // "old" idle exactly the expiry: kept
  EXPECT_EQ(l->cleanup(), 0u);
  EXPECT_EQ(logs.count("rate limiter: cleaned up expired limiters"), 0u);
  clock.advance(1ns);
  EXPECT_EQ(l->cleanup(), 1u);
  auto recs = logs.withMessage("rate limiter: cleaned up expired limiters");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(test::field(recs[0], "count"), "1");
  EXPECT_EQ(test::stringField(recs[0], "level"), "debug");
  EXPECT_EQ(l->size(), 1u);
  // Forgotten: the next request starts with a full bucket again.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(l->Allow("old")) << i;
}

TEST_F(LimiterTest, TheCleanupTaskSweepsPeriodically) {
  LogCapture logs;
  auto l = IPRateLimiter::NewIPRateLimiter(10, 20, 10ms, 1ns, runtime.io().get_executor());
  l->Allow("a");
  l->Allow("b");
  // The sweep logs after it has emptied the table: wait for both.
  EXPECT_TRUE(test::eventually([&] {
    return l->size() == 0 && logs.count("rate limiter: cleaned up expired limiters") >= 1;
  })) << "size "
      << l->size();
}

TEST(RateLimitMiddleware, DisabledLeavesTheHandlerAndLogsNothing) {
  LogCapture logs;
  net::Runtime runtime(1, 1);
  auto next = handlerFunc([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; });
  config::RateLimitConfig cfg;
  cfg.enabled = false;
  cfg.rate = 1;
  EXPECT_EQ(RateLimitMiddleware(cfg, runtime.io().get_executor())(next), next);
  EXPECT_TRUE(logs.lines().empty());
  runtime.stop();
}

TEST(RateLimitMiddleware, ZeroSettingsUseTheDefaultsAndSayso) {
  LogCapture logs;
  net::Runtime runtime(1, 1);
  config::RateLimitConfig cfg;
  cfg.enabled = true;
  { auto mw = RateLimitMiddleware(cfg, runtime.io().get_executor()); }
  auto recs = logs.withMessage("rate limiter: enabled");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(test::stringField(recs[0], "level"), "info");
  EXPECT_EQ(test::field(recs[0], "rate"), "10");
  EXPECT_EQ(test::field(recs[0], "burst"), "20");
  EXPECT_EQ(test::field(recs[0], "cleanupInterval"), "300000");
  EXPECT_EQ(test::field(recs[0], "expiration"), "600000");
  runtime.stop();
}

// Over the wire, with the default settings and the access log outside the limiter.
class RateLimitedServer : public ::testing::Test {
 protected:
  static HandlerPtr ok() {
    return handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      (void)w.Write("ok");
      co_return;
    });
  }
  std::shared_ptr<IPRateLimiter> makeLimiter(net::Runtime& rt) {
    return IPRateLimiter::NewIPRateLimiter(10, 20, 5min, 10min, rt.io().get_executor(), clock.fn());
  }
  FakeClock clock;  // frozen: no refill during a test
};

TEST_F(RateLimitedServer, TheTwentyFirstRequestIsRefused) {
  LogCapture logs(log::Level::Info);
  test::TestServer srv([&](net::Runtime& rt) { return HTTPAccessLog(rateLimited(makeLimiter(rt), ok())); });
  test::HttpClient c("127.0.0.1", srv.port());
  for (int i = 0; i < 20; ++i) {
    auto r = c.get("/health");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << i;
  }
  auto r = c.get("/health");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "Too Many Requests\n");
  EXPECT_EQ(r->header("Retry-After"), "1");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r->header("X-Request-Id").empty());

  auto rejected = logs.withMessage("rate limiter: request rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(test::stringField(rejected[0], "level"), "warn");
  EXPECT_EQ(test::stringField(rejected[0], "ip"), "127.0.0.1");
  EXPECT_EQ(test::stringField(rejected[0], "path"), "/health");
  EXPECT_EQ(test::stringField(rejected[0], "method"), "GET");
  // The access log records the refusal too, at warn.
  auto access = logs.withMessage("http request");
  ASSERT_FALSE(access.empty());
  EXPECT_EQ(test::field(access.back(), "status"), "429");
  EXPECT_EQ(test::stringField(access.back(), "level"), "warn");
}

TEST_F(RateLimitedServer, CountsForwardingHeadersSeparatelyOnOneConnection) {
  std::weak_ptr<IPRateLimiter> limiter;
  test::TestServer srv([&](net::Runtime& rt) {
    auto l = makeLimiter(rt);
    limiter = l;
    return rateLimited(l, ok());
  });
  test::HttpClient c("127.0.0.1", srv.port());
  auto status = [&](const test::HeaderList& h) {
    auto r = c.get("/x", h);
    return r ? r->status : -1;
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(status({{"X-Real-IP", "198.51.100.1"}}), 200);
  EXPECT_EQ(status({{"X-Real-IP", "198.51.100.1"}}), 429);
  EXPECT_EQ(status({{"X-Real-IP", "198.51.100.2"}}), 200);
  // Counted against the first forwarded address, which is 198.51.100.1 here.
  EXPECT_EQ(status({{"X-Forwarded-For", "198.51.100.1, 198.51.100.3"}}), 429);
  EXPECT_EQ(status({{"X-Forwarded-For", "198.51.100.3, 198.51.100.1"}}), 200);
  // Neither header: the connection's host.
  EXPECT_EQ(status({}), 200);
  EXPECT_EQ(limiter.lock()->size(), 4u);  // .1, .2, .3 and 127.0.0.1
}

TEST_F(RateLimitedServer, TheSweepStopsWithTheServer) {
  std::weak_ptr<IPRateLimiter> weak;
  test::TestServer srv([&](net::Runtime& rt) {
    auto limiter = makeLimiter(rt);
    weak = limiter;
    return rateLimited(std::move(limiter), ok());
  });
  test::HttpClient c("127.0.0.1", srv.port());
  ASSERT_TRUE(c.get("/x"));
  c.close();
  auto [ctx, cancel] = Context::background().withTimeout(5s);
  EXPECT_TRUE(srv.server().Shutdown(ctx));
  cancel();
  // The pipeline, and with it the limiter and its sweep, is released by the shutdown.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vask::http
