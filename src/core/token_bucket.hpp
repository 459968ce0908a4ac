// Token buckets: one for a single client, and a bounded table of them by key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vask {

// A token bucket: `burst` tokens at most, starting full, refilled continuously at `rate` per
// second; a request takes one token. Not synchronised.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, std::int64_t burst, Clock::time_point now)
      : rate_(rate), burst_(static_cast<double>(burst)), tokens_(static_cast<double>(burst)), last_(now) {}
  // Takes a token when one is there; otherwise leaves the bucket as it was.
  bool allow(Clock::time_point now);
  // Whether the bucket has refilled to its burst by `now` (it then says nothing a new one would not).
  bool full(Clock::time_point now) const;

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

// One token bucket per key (a device's uid), for answers that a flooding client must not be able
// to multiply. The table holds at most `maxKeys` buckets: when it is full, buckets that have
// refilled (equal to a new one) are forgotten, at most once per second; a new key that still
// finds no room is refused. Thread-safe; each call holds one mutex briefly.
class KeyedTokenBuckets {
 public:
  using Clock = TokenBucket::Clock;
  KeyedTokenBuckets(double rate, std::int64_t burst, std::size_t maxKeys)
      : rate_(rate), burst_(burst), maxKeys_(maxKeys) {}

  bool allow(std::string_view key, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  const double rate_;
  const std::int64_t burst_;
  const std::size_t maxKeys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, TokenBucket> buckets_;
  Clock::time_point sweptAt_{};
};

}  // namespace vask
