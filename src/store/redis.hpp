// The Redis service: a client over a small pool of hiredis connections, made by the application
// at start-up (`Connect`) and used through the key operations below.
//
// Blocking: each operation runs on the caller's thread (a worker thread or the runtime's
// blocking pool), never on an I/O thread. Every operation is bounded by the earlier of the
// caller's context and its own limit: `readTimeout` (Exists, HGet, HGetAll) or `writeTimeout`
// (Del, HSet, Expire, ZRem, Eval) from the configuration, counted from the call; zero (or less)
// is already expired and fails at once. Socket timeouts enforce it on the wire; a context that
// is cancelled (rather than past its deadline) is seen before the command is sent.
//
// Errors:
//   - no client (never connected, Connect failed, or after Close): "redis unavailable: redis
//     client is nil", kind RedisUnavailable;
//   - a failed command: "redis: <command> error,<cause>", e.g. "redis: exists error,context
//     deadline exceeded"; never RedisUnavailable, also when the server went away after start-up
//     (the pool redials on later calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <memory>
#include <mutex>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::store {

namespace redis {
class Client;
// A hash value: text, or an integer written in decimal.
using Value = std::variant<std::string, std::int64_t>;
}  // namespace redis

class Redis {
 public:
  // Keeps the `redis` section; nothing is dialed until Connect.
  explicit Redis(config::RedisConfig cfg);
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // Creates the client and checks it with PING under `dialTimeout`. On failure the client is
  // closed, none is kept and the error is "redis unavailable: <ping error>" (kind
  // RedisUnavailable plus the cause's kinds). Zero pool size, idle time and retries take the
  // client's defaults (10 connections per hardware thread, 30 minutes, 3 retries; a negative
  // retry count means none). An empty address means localhost:6379. The password is sent with
  // AUTH, a non-zero database with SELECT. Connecting again replaces the client.
  Status Connect();

  // Closes the client, if any, and forgets it (the application's shut-down step).
  void Close();

  // Whether a client is kept.
  bool Available() const;

  // EXISTS key: true when the reply is above 0.
  Result<bool> Exists(const Context& ctx, std::string_view key) const;
  // DEL keys... (the count is not used).
  Status Del(const Context& ctx, std::initializer_list<std::string_view> keys) const;
  Status Del(const Context& ctx, const std::vector<std::string>& keys) const;
  // HSET key field value [field value ...].
  Status HSet(const Context& ctx, std::string_view key, std::initializer_list<redis::Value> fieldsAndValues) const;
  Status HSet(const Context& ctx, std::string_view key, const std::vector<redis::Value>& fieldsAndValues) const;
  // HGETALL key: an empty map for a missing key.
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, std::string_view key) const;
  // HGET key field: none for a missing key or field.
  Result<std::optional<std::string>> HGet(const Context& ctx, std::string_view key, std::string_view field) const;
  // ZREM key member (the count is not used).
  Status ZRem(const Context& ctx, std::string_view key, std::string_view member) const;
  // EVAL script numkeys keys... args...: the script's integer reply (a reply of another type is
  // an error "redis: eval error,unexpected reply"). Scripts run atomically on the server.
  Result<std::int64_t> Eval(const Context& ctx, std::string_view script, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args) const;
  // EXPIRE key seconds: the duration in whole seconds (a positive duration below one second
  // counts as one second, so that it never deletes the key at once); the reply is not used.
  Status Expire(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) const;

 private:
  std::shared_ptr<redis::Client> current() const;

  const config::RedisConfig cfg_;
  mutable std::mutex mu_;
  std::shared_ptr<redis::Client> client_;
};

}  // namespace vask::store
