// Text optimisation over MQTT: a device publishes {"request_id":…,"text":…} on
// doubao/optimize/{uid}/req and gets {"success":…,"request_id":…,"text":…,"error":…} back.
#pragma once

#include <functional>
#include <memory>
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
// is not a ULID is dropped with a warning and not answered. `reply` gets the answer: at once when
// the request gets one without the bot, else on the bots client's executor when the bot has
// answered, after `finished` (when given) has run. Never blocks: fit for the I/O thread. With
// `metrics`, the outcome is counted and the bot call timed; they are kept alive until the bot
// has answered.
void handleOptimizeTextMessageAsync(const Context& ctx, const mqtt::Message& msg, const config::Config* cfg,
                                    const bots::Client* arkBots, std::shared_ptr<OptimizeMetrics> metrics,
                                    mqtt::Reply reply, std::function<void()> finished = {});

}  // namespace vask::app
