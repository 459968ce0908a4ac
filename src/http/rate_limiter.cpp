/*
 * Limits requests per client address. The proxy step decides from the connection's peer whether
 * forwarding headers count, GetClientIP picks the key accordingly, and Allow looks that key up in
 * one of several shards, so the proxy step must run ahead of the limiter. Each shard has a mutex
 * over a map and a list that hold the same entries, the list ordered from longest idle to latest
 * used; eviction and cleanup both take from its front. A cleanup coroutine refers to the limiter
 * weakly, so it ends once the limiter's owners are gone.
 */
#include "http/rate_limiter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/address.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/response.hpp"

namespace vask::http {

namespace asio = boost::asio;

namespace {

constexpr double kDefaultRate = 10;
constexpr std::int64_t kDefaultBurst = 20;
constexpr std::chrono::nanoseconds kDefaultCleanup = std::chrono::minutes(5);
constexpr std::chrono::nanoseconds kDefaultExpiry = std::chrono::minutes(10);

// The host of "host:port" / "[host]:port"; none when the text is not of that form.
std::optional<std::string> hostOf(std::string_view addr) {
  auto hostPort = splitHostPort(addr);
  if (!hostPort) return std::nullopt;
  return std::move(hostPort->host);
}

// An IP address in binary: 4 bytes for IPv4 (also for an IPv4-mapped IPv6 address), else 16.
struct IPBytes {
  std::array<std::uint8_t, 16> b{};
  std::size_t size = 0;
};

std::optional<IPBytes> parseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char z[INET6_ADDRSTRLEN];
  std::copy(text.begin(), text.end(), z);
  z[text.size()] = '\0';
  IPBytes ip;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, z, ip.b.data()) != 1) return std::nullopt;
    ip.size = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, z, ip.b.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An address with the ::ffff: prefix shrinks to its last four bytes, so it gets the same key and
  // matches the same networks as plain IPv4.
  if (std::equal(std::begin(kMapped), std::end(kMapped), ip.b.begin())) {
    std::copy(ip.b.begin() + 12, ip.b.end(), ip.b.begin());
    ip.size = 4;
  } else {
    ip.size = 16;
  }
  return ip;
}

// The canonical text of an IP address given as text; none when the text is not one.
std::optional<std::string> canonicalIP(std::string_view text) {
  auto ip = parseIP(text);
  if (!ip) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (!::inet_ntop(ip->size == 4 ? AF_INET : AF_INET6, ip->b.data(), out, sizeof out)) return std::nullopt;
  return std::string(out);
}

}  // namespace

// Tries X-Real-IP, then the first entry of X-Forwarded-For, then the peer's own address. Header
// text that is not an IP address is passed over, so it never becomes a key.
std::string GetClientIP(const Request& r) {
  if (r.forwardingTrusted) {
    if (auto ip = canonicalIP(trimSpace(r.header.get("X-Real-IP")))) return std::move(*ip);
    auto fwd = r.header.get("X-Forwarded-For");
    if (auto ip = canonicalIP(trimSpace(fwd.substr(0, fwd.find(','))))) return std::move(*ip);
  }
  if (auto host = hostOf(r.remoteAddr)) return std::string(*host);
  return r.remoteAddr;
}

namespace {

class TrustedProxies final : public Handler {
 public:
  TrustedProxies(std::vector<config::IPNetwork> nets, HandlerPtr next)
      : nets_(std::move(nets)), next_(std::move(next)) {}

  // Not a coroutine: the request goes on as the next handler's awaitable.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    r.forwardingTrusted = fromProxy(r.remoteAddr);
    return next_->ServeHTTP(w, r);
  }

 private:
  bool fromProxy(std::string_view remote) const {
    auto host = hostOf(remote);
    auto ip = parseIP(host ? *host : remote);
    if (!ip) return false;
    return std::any_of(nets_.begin(), nets_.end(), [&](const auto& n) { return n.contains(ip->b.data(), ip->size); });
  }

  std::vector<config::IPNetwork> nets_;
  HandlerPtr next_;
};

}  // namespace

Middleware TrustedProxiesMiddleware(const std::optional<std::vector<std::string>>& cidrs) {
  // No list and an empty list differ: without one the flag stays as it was, while an empty one
  // clears it for every peer.
  if (!cidrs) return [](HandlerPtr next) { return next; };
  std::vector<config::IPNetwork> nets;
  for (const auto& c : *cidrs) {
    if (auto n = config::parseCIDR(c)) nets.push_back(*n);
  }
  return [nets = std::move(nets)](HandlerPtr next) { return std::make_shared<TrustedProxies>(nets, std::move(next)); };
}

// Kept apart from the limiter so that the coroutine and a posted cancel can still use the timer
// after the limiter is destroyed. The timer is used on the strand because it is not thread-safe;
// the flag is atomic because Stop() raises it from the caller's thread.
struct IPRateLimiter::Loop {
  explicit Loop(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> cleanupLoop(std::shared_ptr<IPRateLimiter::Loop> loop, std::weak_ptr<IPRateLimiter> weak,
                                  std::chrono::nanoseconds interval) {
  for (;;) {
    // The stop flag is tested and the wait started within one step on the loop's strand, and
    // Stop() posts its cancel to that strand after raising the flag: no wake-up is lost.
    if (loop->stopped.load()) co_return;
    loop->timer.expires_after(interval);
    boost::system::error_code ec;
    // A cancel arrives in ec instead of as an exception; the flag, not ec, decides whether to go
    // on.
    co_await loop->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (loop->stopped.load()) co_return;
    // Locked for one sweep only. Held across the wait, this reference would keep the limiter
    // alive.
    auto self = weak.lock();
    if (!self) co_return;
    self->cleanup();
  }
}

}  // namespace

// The address limit is split over the 64 shards, rounded up and at least 1 each: 100 gives (100 +
// 63) / 64 = 2 per shard, 128 in all. A full shard evicts even while others have room.
IPRateLimiter::IPRateLimiter(double rate, std::int64_t burst, Duration cleanupInterval, Duration expiry,
                             std::function<Clock::time_point()> clock, std::size_t maxAddresses)
    : rate_(rate > 0 ? rate : kDefaultRate),
      burst_(burst > 0 ? burst : kDefaultBurst),
      cleanupInterval_(cleanupInterval.count() > 0 ? cleanupInterval : kDefaultCleanup),
      expiry_(expiry.count() > 0 ? expiry : kDefaultExpiry),
      clock_(std::move(clock)),
      maxPerShard_(std::max<std::size_t>(1, (maxAddresses + kShards - 1) / kShards)) {}

std::shared_ptr<IPRateLimiter> IPRateLimiter::NewIPRateLimiter(double rate, std::int64_t burst,
                                                               Duration cleanupInterval, Duration expiry,
                                                               asio::any_io_executor ex,
                                                               std::function<Clock::time_point()> clock,
                                                               std::size_t maxAddresses) {
  std::shared_ptr<IPRateLimiter> l(
      new IPRateLimiter(rate, burst, cleanupInterval, expiry, std::move(clock), maxAddresses));
  l->loop_ = std::make_shared<Loop>(std::move(ex));
  asio::co_spawn(l->loop_->strand, cleanupLoop(l->loop_, l, l->cleanupInterval_), asio::detached);
  return l;
}

IPRateLimiter::~IPRateLimiter() {
  Stop();
}

void IPRateLimiter::Stop() {
  // The exchange lets the first call through and makes later ones, the destructor's included, do
  // nothing.
  if (!loop_ || loop_->stopped.exchange(true)) return;
  asio::post(loop_->strand, [loop = loop_] { loop->timer.cancel(); });
}

bool IPRateLimiter::Allow(std::string_view key) {
  const auto h = std::hash<std::string_view>{}(key);
  // The shard comes from the high bits, the map's bucket from the whole hash.
  auto& shard = shards_[(h * 0x9E3779B97F4A7C15ull) >> 58];
  // The shift by 58 leaves 6 bits, an index of 0..63; another shard count needs another shift.
  static_assert(kShards == 64);
  bool evicted = false;
  bool allowed;
  {
    std::lock_guard lk(shard.mu);
    // Read under the lock, so that entries join the end of the list in time order, which cleanup
    // relies on.
    const auto t = now();
    if (auto it = shard.limiters.find(key); it != shard.limiters.end()) {
      auto e = it->second;
      e->lastSeen = t;
      // Moves the node without copying it, so the iterator in the map stays valid.
      shard.byAge.splice(shard.byAge.end(), shard.byAge, e);
      return e->limiter.allow(t);
    }
    if (shard.limiters.size() >= maxPerShard_) {
      // The longest-idle entry makes room; its node is reused for the new address.
      auto e = shard.byAge.begin();
      // Erased while the node still holds the old key.
      shard.limiters.erase(e->key);
      e->key.assign(key);
      // A new bucket, so that the new address does not inherit the state of the old one.
      e->limiter = TokenBucket(rate_, burst_, t);
      e->lastSeen = t;
      shard.byAge.splice(shard.byAge.end(), shard.byAge, e);
      evicted = true;
    } else {
      shard.byAge.push_back(ipLimiter{std::string(key), TokenBucket(rate_, burst_, t), t});
    }
    auto e = std::prev(shard.byAge.end());
    shard.limiters.emplace(e->key, e);
    allowed = e->limiter.allow(t);
  }
  // Logged after the lock is released, so the shard's other requests do not wait for it.
  if (evicted) noteEvicted();
  return allowed;
}

void IPRateLimiter::noteEvicted() {
  evicted_.fetch_add(1, std::memory_order_relaxed);
  const auto t = Clock::now().time_since_epoch().count();
  auto last = evictionLoggedAt_.load(std::memory_order_relaxed);
  if (t - last < Clock::duration(std::chrono::minutes(1)).count()) return;
  // Of several threads that saw the same old time, one wins and logs; the evictions of the others
  // are in this line's count or a later one's.
  if (!evictionLoggedAt_.compare_exchange_strong(last, t)) return;
  log::warn()
      .i64("max", static_cast<std::int64_t>(maxPerShard_ * kShards))
      .i64("count", static_cast<std::int64_t>(evicted_.exchange(0, std::memory_order_relaxed)))
      .msg("rate limiter: address table full, longest-idle addresses forgotten");
}

std::size_t IPRateLimiter::cleanup() {
  const auto t = now();
  std::size_t removed = 0;
  for (auto& shard : shards_) {
    std::lock_guard lk(shard.mu);
    // The front is the longest idle, so the scan stops at the first entry still fresh; one idle
    // for exactly expiry_ stays.
    while (!shard.byAge.empty() && t - shard.byAge.front().lastSeen > expiry_) {
      // The map entry goes first, because its key is read from the list node.
      shard.limiters.erase(shard.byAge.front().key);
      shard.byAge.pop_front();
      ++removed;
    }
  }
  if (removed > 0) {
    log::debug().i64("count", static_cast<std::int64_t>(removed)).msg("rate limiter: cleaned up expired limiters");
  }
  return removed;
}

std::size_t IPRateLimiter::size() const {
  std::size_t n = 0;
  for (auto& shard : shards_) {
    // Locks one shard at a time, so under traffic the sum is not a snapshot of one moment.
    std::lock_guard lk(shard.mu);
    n += shard.limiters.size();
  }
  return n;
}

namespace {

class RateLimited final : public Handler {
 public:
  RateLimited(std::shared_ptr<IPRateLimiter> limiter, HandlerPtr next)
      : limiter_(std::move(limiter)), next_(std::move(next)) {}

  // Not a coroutine: an allowed request goes on as the next handler's awaitable.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    auto key = GetClientIP(r);
    if (limiter_->Allow(key)) return next_->ServeHTTP(w, r);
    log::warn().str("ip", key).str("path", r.path).str("method", r.method).msg("rate limiter: request rejected");
    // Set before the text is written, as header changes after the status are not sent.
    w.Header().set("Retry-After", "1");
    writeText(w, 429, "Too Many Requests");
    return answered();
  }

 private:
  std::shared_ptr<IPRateLimiter> limiter_;
  HandlerPtr next_;
};

}  // namespace

HandlerPtr rateLimited(std::shared_ptr<IPRateLimiter> limiter, HandlerPtr next) {
  return std::make_shared<RateLimited>(std::move(limiter), std::move(next));
}

Middleware RateLimitMiddleware(const config::RateLimitConfig& cfg, asio::any_io_executor ex) {
  if (!cfg.enabled) return [](HandlerPtr next) { return next; };
  // One limiter per middleware: handlers wrapped by it share the same address table.
  auto limiter = IPRateLimiter::NewIPRateLimiter(cfg.rate, cfg.burst, cfg.cleanupInterval, cfg.expiration, ex);
  log::info()
      .f64("rate", limiter->rate())
      .i64("burst", limiter->burst())
      .dur("cleanupInterval", limiter->cleanupInterval())
      .dur("expiration", limiter->expiry())
      .msg("rate limiter: enabled");
  return [limiter](HandlerPtr next) { return rateLimited(limiter, std::move(next)); };
}

}  // namespace vask::http
