#include "http/rate_limiter.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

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
std::optional<std::string_view> hostOf(std::string_view addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    if (addr.find(']', close + 1) != std::string_view::npos) return std::nullopt;
    return addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  return host;
}

}  // namespace

std::string GetClientIP(const Request& r) {
  if (auto real = trimSpace(r.header.get("X-Real-IP")); !real.empty()) return std::string(real);
  if (auto fwd = r.header.get("X-Forwarded-For"); !fwd.empty()) {
    return std::string(trimSpace(fwd.substr(0, fwd.find(','))));
  }
  if (auto host = hostOf(r.remoteAddr)) return std::string(*host);
  return r.remoteAddr;
}

bool TokenBucket::allow(Clock::time_point now) {
  double tokens = tokens_;
  if (now > last_) {
    tokens += std::chrono::duration<double>(now - last_).count() * rate_;
    if (tokens > burst_) tokens = burst_;
  }
  if (tokens < 1) return false;
  tokens_ = tokens - 1;
  if (now > last_) last_ = now;
  return true;
}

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
    co_await loop->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (loop->stopped.load()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->cleanup();
  }
}

}  // namespace

IPRateLimiter::IPRateLimiter(double rate, std::int64_t burst, Duration cleanupInterval, Duration expiry,
                             std::function<Clock::time_point()> clock)
    : rate_(rate > 0 ? rate : kDefaultRate),
      burst_(burst > 0 ? burst : kDefaultBurst),
      cleanupInterval_(cleanupInterval.count() > 0 ? cleanupInterval : kDefaultCleanup),
      expiry_(expiry.count() > 0 ? expiry : kDefaultExpiry),
      clock_(std::move(clock)) {}

std::shared_ptr<IPRateLimiter> IPRateLimiter::NewIPRateLimiter(double rate, std::int64_t burst,
                                                               Duration cleanupInterval, Duration expiry,
                                                               asio::any_io_executor ex,
                                                               std::function<Clock::time_point()> clock) {
  std::shared_ptr<IPRateLimiter> l(new IPRateLimiter(rate, burst, cleanupInterval, expiry, std::move(clock)));
  l->loop_ = std::make_shared<Loop>(std::move(ex));
  asio::co_spawn(l->loop_->strand, cleanupLoop(l->loop_, l, l->cleanupInterval_), asio::detached);
  return l;
}

IPRateLimiter::~IPRateLimiter() {
  Stop();
}

void IPRateLimiter::Stop() {
  if (!loop_ || loop_->stopped.exchange(true)) return;
  asio::post(loop_->strand, [loop = loop_] { loop->timer.cancel(); });
}

bool IPRateLimiter::Allow(std::string_view key) {
  const auto t = now();
  const auto h = StringHash{}(key);
  // The shard comes from the high bits, the map's bucket from the whole hash.
  auto& shard = shards_[(h * 0x9E3779B97F4A7C15ull) >> 58];
  static_assert(kShards == 64);
  std::lock_guard lk(shard.mu);
  auto it = shard.limiters.find(key);
  if (it == shard.limiters.end()) {
    it = shard.limiters.emplace(std::string(key), ipLimiter{TokenBucket(rate_, burst_, t), t}).first;
  } else {
    it->second.lastSeen = t;
  }
  return it->second.limiter.allow(t);
}

std::size_t IPRateLimiter::cleanup() {
  const auto t = now();
  std::size_t removed = 0;
  for (auto& shard : shards_) {
    std::lock_guard lk(shard.mu);
    removed += std::erase_if(shard.limiters, [&](const auto& kv) { return t - kv.second.lastSeen > expiry_; });
  }
  if (removed > 0) {
    log::debug().i64("count", static_cast<std::int64_t>(removed)).msg("rate limiter: cleaned up expired limiters");
  }
  return removed;
}

std::size_t IPRateLimiter::size() const {
  std::size_t n = 0;
  for (auto& shard : shards_) {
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
