// Text optimisation over MQTT: a device publishes {"request_id":…,"text":…} on
// doubao/optimize/{uid}/req and gets {"success":…,"request_id":…,"text":…,"error":…} back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "mqtt/subscriber.hpp"

namespace vask::bots {
class Client;
}

namespace vask::app {

struct OptimizeMetrics;

inline constexpr std::size_t kMaxOptimizeTextBytes = 16384;
inline constexpr std::chrono::seconds kOptimizeBotTimeout{15};

// The requests waiting for the bot, so that shut-down can wait for them and answer those it can
// no longer wait for. Thread-safe; shared with the replies it hands out.
class PendingOptimizes : public std::enable_shared_from_this<PendingOptimizes> {
 public:
  // Registers a request sent to the bot; the returned reply forgets it and passes the answer on.
  mqtt::Reply track(std::string requestId, mqtt::Reply reply);
  // Blocks until no request waits (true) or `ctx` ends (false).
  bool wait(const Context& ctx);
  // Answers every request still waiting with {"success":false,"request_id":…,"error":`error`}
  // (the bot's answer that may follow is ignored); returns how many.
  std::size_t answerAll(std::string_view error);
  std::size_t size() const;

 private:
  struct Entry {
    std::string requestId;
    mqtt::Reply reply;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::uint64_t, Entry> pending_;
  std::uint64_t next_ = 0;
  std::size_t replying_ = 0;  // answers being handed to the connection
};

// What the optimize handler works with. Any piece may be missing (see the handler).
struct OptimizeDeps {
  const config::Config* cfg = nullptr;
  const bots::Client* arkBots = nullptr;
  // The outcome counted and the bot call timed; kept alive until the bot has answered.
  std::shared_ptr<OptimizeMetrics> metrics = {};
  // The requests sent to the bot are tracked here (shut-down waits for them).
  std::shared_ptr<PendingOptimizes> pending = {};
  // Not empty: a valid request is answered with this error instead of asking the bot (the
  // service is shutting down).
  std::string_view refusal = {};
  // The per-message warning (a topic of no device), at most one a second with the count held
  // back since the last one: a flood of such requests cannot flood the log.
  std::shared_ptr<log::Throttle> invalidUidLog = std::make_shared<log::Throttle>();
};

// Validates the request and asks the configured Ark bot to rewrite its text. Every validation
// and bot failure is an answer with "success":false (never an error of the handler); only a
// missing configuration is an error ("service config not initialized"). A topic whose third level
// is not a ULID is dropped with a warning and not answered. `reply` gets the answer: at once when
// the request gets one without the bot, else on the bots client's executor when the bot has
// answered, after `finished` (when given) has run. Never blocks: fit for the I/O thread.
void handleOptimizeTextMessageAsync(const Context& ctx, const mqtt::Message& msg, const OptimizeDeps& deps,
                                    mqtt::Reply reply, std::function<void()> finished = {});

// The answer that refuses an optimize request before it is handled: {"success":false,
// "request_id":…,"error":`error`}, with the payload's request id when it names a ULID (a payload
// beyond a request's size is not read).
std::string optimizeRefusal(std::string_view payload, std::string_view error);

}  // namespace vask::app
