// Text optimisation over MQTT: a device publishes {"request_id":…,"text":…} on
// doubao/optimize/{uid}/req and gets {"success":…,"request_id":…,"text":…,"error":…} back.
#pragma once

#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "mqtt/subscriber.hpp"

namespace vask::bots {
class Client;
}

namespace vask::app {

struct OptimizeMetrics;

inline constexpr std::size_t kMaxOptimizeTextBytes = 16384;
inline constexpr std::chrono::seconds kOptimizeBotTimeout{15};

// Validates the request and asks the configured Ark bot to rewrite its text. Every validation
// and bot failure is an answer with "success":false (never an error of the handler); only a
// missing configuration is an error ("service config not initialized"). A topic whose third level
// is not a ULID is dropped with a warning and not answered. Blocking (the bot call): run it on a
// router worker thread. With `metrics`, the outcome is counted and the bot call timed.
Result<std::optional<std::string>> handleOptimizeTextMessage(const Context& ctx, const mqtt::Message& msg,
                                                             const config::Config* cfg, const bots::Client* arkBots,
                                                             OptimizeMetrics* metrics = nullptr);

}  // namespace vask::app
