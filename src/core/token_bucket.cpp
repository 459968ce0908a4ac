/*
 * Refill is computed from elapsed time when a bucket is asked, so no timer runs. The keyed table
 * finds or creates the bucket under its mutex, then lets it decide.
 */
#include "core/token_bucket.hpp"

namespace vask {

bool TokenBucket::allow(Clock::time_point now) {
  double tokens = tokens_;
  if (now > last_) {
    tokens += std::chrono::duration<double>(now - last_).count() * rate_;
    if (tokens > burst_) tokens = burst_;
  }
  // A refusal stores nothing, so waiting time keeps adding up from last_: at 2 tokens per second
  // an empty bucket refuses after 0.3 s (0.6) and allows after 0.5 s (1.0).
  if (tokens < 1) return false;
  tokens_ = tokens - 1;
  if (now > last_) last_ = now;
  return true;
}

bool TokenBucket::full(Clock::time_point now) const {
  if (tokens_ >= burst_) return true;
  if (now <= last_) return false;
  return tokens_ + std::chrono::duration<double>(now - last_).count() * rate_ >= burst_;
}

bool KeyedTokenBuckets::allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_ && now - sweptAt_ >= std::chrono::seconds(1)) {
      sweptAt_ = now;
      std::erase_if(buckets_, [now](const auto& e) { return e.second.full(now); });
    }
    if (buckets_.size() >= maxKeys_) return false;
    it = buckets_.emplace(std::string(key), TokenBucket(rate_, burst_, now)).first;
  }
  return it->second.allow(now);
}

std::size_t KeyedTokenBuckets::size() const {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

}  // namespace vask
