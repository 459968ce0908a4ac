// Per-client-address rate limiting: the key rule, the buckets, the sweep and the 429 answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/access_log.hpp"
#include "http/harness.hpp"
#include "http/pipeline.hpp"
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
    bool trusted = true;  // Request::forwardingTrusted
  };
  const Case cases[] = {
      {" 198.51.100.7 ", "203.0.113.1", "10.0.0.1:5000", "198.51.100.7"},
      {nullptr, " 203.0.113.1 , 10.0.0.9", "10.0.0.1:5000", "203.0.113.1"},
      {"", "203.0.113.1", "10.0.0.1:5000", "203.0.113.1"},
      {"  ", "203.0.113.1", "10.0.0.1:5000", "203.0.113.1"},
      {nullptr, nullptr, "10.0.0.1:5000", "10.0.0.1"},
      {nullptr, nullptr, "[2001:db8::1]:443", "2001:db8::1"},
      {nullptr, nullptr, "odd-address", "odd-address"},
      // A header counts only when it holds an IP address; the next rule is tried otherwise.
      {"not-an-ip", "203.0.113.1", "10.0.0.1:5000", "203.0.113.1"},
      {nullptr, "not-an-ip", "10.0.0.1:5000", "10.0.0.1"},
      {nullptr, ",10.0.0.9", "10.0.0.1:5000", "10.0.0.1"},
      {"198.51.100.7:80", "198.51.100.8/32", "10.0.0.1:5000", "10.0.0.1"},
      {"198.051.100.7", "fe80::1%eth0", "10.0.0.1:5000", "10.0.0.1"},
      {"1.2.3.4.5", "2001:db8::1::2", "[::1]:5000", "::1"},
      // One address is one key, however it is spelt.
      {"2001:DB8:0:0::0001", nullptr, "10.0.0.1:5000", "2001:db8::1"},
      {nullptr, "::FFFF:198.51.100.7", "10.0.0.1:5000", "198.51.100.7"},
      // A peer that is not a trusted proxy cannot name the client.
      {"198.51.100.7", "203.0.113.1", "10.0.0.1:5000", "10.0.0.1", false},
      {"198.51.100.7", nullptr, "[2001:db8::1]:443", "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    Request r;
    if (c.realIP) r.header.add("X-Real-IP", c.realIP);
    if (c.forwarded) r.header.add("X-Forwarded-For", c.forwarded);
    r.remoteAddr = c.remote;
    r.forwardingTrusted = c.trusted;
    EXPECT_EQ(GetClientIP(r), c.want) << (c.realIP ? c.realIP : "-") << " | " << (c.forwarded ? c.forwarded : "-");
  }
}

TEST(TrustedProxiesMiddleware, BelievesTheHeadersOfPeersInsideTheNetworksOnly) {
  std::string seen;
  auto next = handlerFunc([&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    seen = GetClientIP(r);
    co_return;
  });
  // Absent: every peer is believed, and the step is not there at all.
  EXPECT_EQ(TrustedProxiesMiddleware(std::nullopt)(next), next);

  struct Case {
    std::vector<std::string> proxies;
    const char* remote;
    const char* want;
  };
  const std::vector<std::string> nets{"192.0.2.0/24", "2001:db8::/32"};
  const Case cases[] = {
      {nets, "192.0.2.10:40000", "198.51.100.7"},
      {nets, "[2001:db8:ffff::1]:40000", "198.51.100.7"},
      {nets, "192.0.3.10:40000", "192.0.3.10"},
      {nets, "[2001:db9::1]:40000", "2001:db9::1"},
      {nets, "[::ffff:192.0.2.10]:40000", "198.51.100.7"},  // an IPv4 peer in IPv6 form
      {{"192.0.2.10/32"}, "192.0.2.10:40000", "198.51.100.7"},
      {{"192.0.2.10/32"}, "192.0.2.11:40000", "192.0.2.11"},
      {{}, "192.0.2.10:40000", "192.0.2.10"},  // an empty list trusts nobody
  };
  for (const auto& c : cases) {
    auto h = TrustedProxiesMiddleware(c.proxies)(next);
    auto r = test::makeRequest("GET", "/x");
    r.header.add("X-Real-IP", "198.51.100.7");
    r.remoteAddr = c.remote;
    seen.clear();
    test::serve(*h, r);
    EXPECT_EQ(seen, c.want) << c.remote << " with " << c.proxies.size() << " networks";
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

TEST_F(LimiterTest, AFullTableForgetsTheLongestIdleAddresses) {
  LogCapture logs;
  // 4 addresses per shard; no refill worth a token during the test.
  auto l = IPRateLimiter::NewIPRateLimiter(1e-9, 20, 1h, 1h, runtime.io().get_executor(), clock.fn(), 256);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l->Allow("busy"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l->Allow("idle"));
  // A flood of new addresses: each one is served, the table stays within its bound, and an
  // address in use keeps its (empty) bucket however full the table is.
  for (int i = 0; i < 10'000; ++i) {
    clock.advance(1ms);
    ASSERT_TRUE(l->Allow("flood-" + std::to_string(i))) << i;
    ASSERT_FALSE(l->Allow("busy")) << i;
    ASSERT_LE(l->size(), 256u);
  }
  // The address that went quiet was forgotten: it starts again with a full bucket.
  EXPECT_TRUE(l->Allow("idle"));
  auto recs = logs.withMessage("rate limiter: address table full, longest-idle addresses forgotten");
  ASSERT_EQ(recs.size(), 1u);  // at most one a minute
  EXPECT_EQ(test::stringField(recs[0], "level"), "warn");
  EXPECT_EQ(test::field(recs[0], "max"), "256");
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
  test::HTTPClient c("127.0.0.1", srv.port());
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
  test::HTTPClient c("127.0.0.1", srv.port());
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

// The pipeline as the service builds it, with a bucket that does not refill during the test:
// a client that changes its forwarding headers from request to request gets a fresh bucket
// only when those headers are believed.
TEST(RateLimitedPipeline, ForwardingHeadersCountOnlyFromTrustedProxiesAndOnlyAsAddresses) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> proxies;
    std::string (*header)(int);
    int want21st;
  };
  auto address = +[](int i) { return "198.51.100." + std::to_string(i); };
  auto text = +[](int i) { return "client-" + std::to_string(i); };
  const Case cases[] = {
      {"no list: addresses believed", std::nullopt, address, 200},
      {"no list: other text ignored", std::nullopt, text, 429},
      {"peer outside the list", std::vector<std::string>{"10.0.0.0/8", "::1/128"}, address, 429},
      {"peer inside the list", std::vector<std::string>{"10.0.0.0/8", "127.0.0.0/8"}, address, 200},
      {"empty list", std::vector<std::string>{}, address, 429},
  };
  for (const auto& c : cases) {
    config::HTTPConfig cfg;
    cfg.rateLimit = {.enabled = true, .rate = 1e-6, .burst = 20};
    cfg.trustedProxies = c.proxies;
    test::TestServer srv([&](net::Runtime& rt) {
      auto ok = handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        (void)w.Write("ok");
        co_return;
      });
      return NewPipeline(ok, cfg, rt.io().get_executor());
    });
    test::HTTPClient client("127.0.0.1", srv.port());
    for (int i = 1; i <= 20; ++i) {
      auto r = client.get("/x", {{"X-Real-IP", c.header(i)}});
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      ASSERT_EQ(r->status, 200) << c.name << " #" << i;
    }
    auto r = client.get("/x", {{"X-Real-IP", c.header(21)}});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.want21st) << c.name;
  }
}

TEST_F(RateLimitedServer, TheSweepStopsWithTheServer) {
  std::weak_ptr<IPRateLimiter> weak;
  test::TestServer srv([&](net::Runtime& rt) {
    auto limiter = makeLimiter(rt);
    weak = limiter;
    return rateLimited(std::move(limiter), ok());
  });
  test::HTTPClient c("127.0.0.1", srv.port());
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
