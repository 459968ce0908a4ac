// The MQTT reconnect task: waits for the connection to drop, then connects again with a back-off
// of 1, 2, 4, 8, 16 and then 30 seconds (no jitter, no attempt limit), subscribing again after
// each successful connect, until the application's cancellation signal fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::mqtt {
class Instance;
}

namespace vask::app {

struct ReconnectLoop {
  Context ctx;  // the application's cancellation signal: the task ends when it fires
  std::shared_ptr<mqtt::Instance> instance;
  // Subscribes the service topics again (App::subscribeTopics); empty counts as success.
  std::function<Status()> resubscribe;
  // Closes and forgets the current Subscriber before each attempt; may be empty.
  std::function<void()> closeSubscriber;
  // Sleeps between attempts; the default waits on `ctx` (cut short by it: the next step ends
  // the task then anyway). Tests record the back-off instead.
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
  // Called after each reconnection that restored the subscriptions; may be empty.
  std::function<void()> reconnected;
};

inline constexpr std::chrono::seconds kReconnectBackoffStart{1};
inline constexpr std::chrono::seconds kReconnectBackoffMax{30};

// Runs the task on the calling thread until `loop.ctx` fires. Log records: warn "MQTT
// disconnected, start reconnect loop"; warn "MQTT reconnect failed" (error, `backoff`); error
// "MQTT re-subscribe failed after reconnect, will retry" (error); info "MQTT reconnected and
// subscriptions restored".
void runReconnectLoop(const ReconnectLoop& loop);

}  // namespace vask::app
