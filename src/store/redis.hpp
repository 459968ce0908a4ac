// The Redis service: one process-wide client (a small pool of hiredis connections), set up by
// `Init` at start-up and used through the key operations below.
//
// Blocking: each operation runs on the caller's thread (a worker thread or the runtime's
// blocking pool), never on an I/O thread. Every operation is bounded by its own deadline, which
// does not derive from the caller's request: `readTimeout` (Exists, HGet, HGetAll) or
// `writeTimeout` (Del, HSet, Expire, ZRem, Eval) from the configuration, counted from the call; zero (or less) is
// already expired and fails at once. Socket timeouts enforce it on the wire.
//
// Errors:
//   - no client (Init failed, or after Close): "redis unavailable: redis client is nil", kind
//     RedisUnavailable;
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

#include "core/config.hpp"
#include "core/error.hpp"

namespace vask::store::redis {

// Creates the client from the `redis` section and checks it with PING under `dialTimeout`.
// On failure the client is closed, the handle stays empty and the error is
// "redis unavailable: <ping error>" (kind RedisUnavailable plus the cause's kinds).
// Zero pool size, idle time and retries take the client's defaults (10 connections per
// hardware thread, 30 minutes, 3 retries; a negative retry count means none). An empty address
// means localhost:6379. The password is sent with AUTH, a non-zero database with SELECT.
Status Init(const config::RedisConfig& cfg);

// Closes the client, if any, and clears the handle (the application's shut-down step).
void Close();

// Whether the handle is set.
bool Available();

// EXISTS key: true when the reply is above 0.
Result<bool> Exists(std::string_view key);
// DEL keys... (the count is not used).
Status Del(std::initializer_list<std::string_view> keys);
Status Del(const std::vector<std::string>& keys);

// A hash value: text, or an integer written in decimal.
using Value = std::variant<std::string, std::int64_t>;
// HSET key field value [field value ...].
Status HSet(std::string_view key, std::initializer_list<Value> fieldsAndValues);
Status HSet(std::string_view key, const std::vector<Value>& fieldsAndValues);
// HGETALL key: an empty map for a missing key.
Result<std::map<std::string, std::string>> HGetAll(std::string_view key);
// HGET key field: none for a missing key or field.
Result<std::optional<std::string>> HGet(std::string_view key, std::string_view field);
// ZREM key member (the count is not used).
Status ZRem(std::string_view key, std::string_view member);
// EVAL script numkeys keys... args...: the script's integer reply (a reply of another type is
// an error "redis: eval error,unexpected reply"). Scripts run atomically on the server.
Result<std::int64_t> Eval(std::string_view script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args);
// EXPIRE key seconds: the duration in whole seconds (a positive duration below one second
// counts as one second, so that it never deletes the key at once); the reply is not used.
Status Expire(std::string_view key, std::chrono::nanoseconds ttl);

}  // namespace vask::store::redis
