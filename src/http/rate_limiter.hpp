// Per-client-address rate limiting: one token bucket per address (`GetClientIP`), refusing
// excess requests with 429 "Too Many Requests" and "Retry-After: 1".
//
// The map of buckets is split into shards, each with its own mutex held only for one lookup
// and one bucket update, so requests from different addresses rarely meet and no lock is
// global. A cleanup task on the given executor forgets addresses idle longer than the expiry;
// it stops when the limiter is stopped or destroyed. The table is bounded: a new address that
// finds its shard full takes the place of the shard's longest-idle address (each shard keeps its
// addresses in the order they were last seen, so this costs O(1)); an address already in the
// table keeps its bucket.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/token_bucket.hpp"
#include "http/http.hpp"

namespace vask::http {

// The client address of a request, the first rule that gives one:
// 1. "X-Real-IP", trimmed, when it is an IP address;
// 2. the first "X-Forwarded-For" value up to the first comma, trimmed, when it is an IP address;
// 3. the host of the connection's remote address (an IPv6 host without brackets), or the whole
//    remote address when it has no port.
// The headers count only while `r.forwardingTrusted` holds. An address from a header is written
// in its canonical form ("2001:db8::1", an IPv4-mapped IPv6 address as IPv4), so one address is
// one key however it was spelt. IPv6 zones ("fe80::1%eth0") are not addresses here.
std::string GetClientIP(const Request& r);

// The step that keeps peers other than the trusted proxies from naming the client. With
// `cidrs` set, a request whose connection does not come from inside one of the networks gets
// `forwardingTrusted` cleared, so that GetClientIP (the limiter's key, the stored device and PC
// addresses) uses the connection's own address; an empty list trusts no peer. Without `cidrs`,
// returns the handler unchanged (every peer is believed). Entries that are not CIDR text are
// skipped: the configuration's validation refuses them.
Middleware TrustedProxiesMiddleware(const std::optional<std::vector<std::string>>& cidrs);

using TokenBucket = vask::TokenBucket;

class IPRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;

  static constexpr std::size_t kDefaultMaxAddresses = 100'000;

  // Creates the limiter and starts its cleanup task on `ex` (every `cleanupInterval`). A rate
  // that is not positive is replaced by 10, a burst below 1 by 20, non-positive durations by
  // 5 and 10 minutes. `clock` is for tests; it defaults to the steady clock. The table holds
  // about `maxAddresses` addresses: each of its shards at most maxAddresses / 64, rounded up.
  static std::shared_ptr<IPRateLimiter> NewIPRateLimiter(double rate, std::int64_t burst, Duration cleanupInterval,
                                                         Duration expiry, boost::asio::any_io_executor ex,
                                                         std::function<Clock::time_point()> clock = {},
                                                         std::size_t maxAddresses = kDefaultMaxAddresses);
  ~IPRateLimiter();

  // True when the address's bucket had a token, which is taken. Never waits. A new address in a
  // full shard replaces the shard's longest-idle one; that is logged at warn ("rate limiter:
  // address table full, longest-idle addresses forgotten" with `max` and the `count` forgotten
  // since the last such record), at most once a minute.
  bool Allow(std::string_view key);
  // Forgets every address idle for longer than the expiry; logs "rate limiter: cleaned up
  // expired limiters" with `count` at debug level when it forgot any. Returns how many.
  std::size_t cleanup();
  // Stops the cleanup task (idempotent, any thread).
  void Stop();

  std::size_t size() const;  // addresses currently held
  double rate() const { return rate_; }
  std::int64_t burst() const { return burst_; }
  Duration cleanupInterval() const { return cleanupInterval_; }
  Duration expiry() const { return expiry_; }

  struct Loop;

 private:
  IPRateLimiter(double rate, std::int64_t burst, Duration cleanupInterval, Duration expiry,
                std::function<Clock::time_point()> clock, std::size_t maxAddresses);
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void noteEvicted();

  struct ipLimiter {
    std::string key;
    TokenBucket limiter;
    Clock::time_point lastSeen;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    // Least recently seen first; `lastSeen` is set under the mutex, so the order is that of
    // `lastSeen` and the sweep stops at the first entry that has not expired.
    std::list<ipLimiter> byAge;
    // Keys view the entries' own `key`.
    std::unordered_map<std::string_view, std::list<ipLimiter>::iterator> limiters;
  };
  static constexpr std::size_t kShards = 64;

  double rate_;
  std::int64_t burst_;
  Duration cleanupInterval_;
  Duration expiry_;
  std::function<Clock::time_point()> clock_;
  std::size_t maxPerShard_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> evicted_{0};                    // since the last "table full" record
  std::atomic<Clock::rep> evictionLoggedAt_{INT64_MIN / 2};  // when that record was written
  std::shared_ptr<Loop> loop_;                               // the cleanup task's timer and stop signal
};

// The rate-limit step for the `http.rateLimit` configuration. Disabled: returns the handler
// unchanged, makes no limiter and logs nothing. Enabled: applies the defaults (rate 10, burst
// 20, cleanup 5 min, expiration 10 min for zero values), creates the limiter, logs "rate
// limiter: enabled" with rate, burst, cleanupInterval and expiration, and wraps the handler.
// The limiter's cleanup task runs on `ex` until the wrapping handler is destroyed.
Middleware RateLimitMiddleware(const config::RateLimitConfig& cfg, boost::asio::any_io_executor ex);

// The limiting step around `next` with an existing limiter: a refused request is logged at warn
// ("rate limiter: request rejected" with ip, path, method) and answered 429 "Too Many Requests"
// with "Retry-After: 1" without calling `next`.
HandlerPtr rateLimited(std::shared_ptr<IPRateLimiter> limiter, HandlerPtr next);

}  // namespace vask::http
