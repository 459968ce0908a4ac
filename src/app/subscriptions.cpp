// The service subscriptions and the wrappers between the Subscriber and the request handlers.
#include <chrono>

#include "app/app.hpp"
#include "app/optimize.hpp"
#include "app/topic.hpp"
#include "mqtt/instance.hpp"
#include "mqtt/subscriber.hpp"

namespace vask::app {

namespace {
constexpr auto kOptimizeRequestLimit = std::chrono::seconds(20);
}  // namespace

Status App::subscribeTopics() {
  if (!svc_ || !svc_->MQTT5) return fail("app: service or mqtt5 is nil");
  const auto share = "$share/" + mode_;

  auto sub = mqtt::Subscriber::NewSubscriber(svc_->MQTT5);
  if (!sub) return std::unexpected(sub.error());
  {
    std::lock_guard lk(subscriberMu_);
    subscriber_ = *sub;
  }

  // Optimize requests.
  auto optimizeTopic = share + "/" + getDoubaoTopic(ServiceOptimize, DirectionReq, "");
  if (auto st = (*sub)->HandleMessage(
          ctx_, optimizeTopic, [this](const mqtt::Message& m) { return optimizeWrapper(m); },
          [](std::string_view t) { return getResponseTopic(t); }, 1);
      !st) {
    return st;
  }
  return ok();
}

void App::closeSubscriber() {
  std::shared_ptr<mqtt::Subscriber> sub;
  {
    std::lock_guard lk(subscriberMu_);
    sub.swap(subscriber_);
  }
  if (sub) (void)sub->Close(Context::background());
}

// Requests for another run mode are left to the instances of that mode (no answer, no record).
Result<std::optional<std::string>> App::optimizeWrapper(const mqtt::Message& msg) const {
  if (auto env = msg.GetEnv(); !env.empty() && env != mode_) return std::nullopt;
  auto [ctx, release] = ctx_.withTimeout(kOptimizeRequestLimit);
  auto result =
      handleOptimizeTextMessage(ctx, msg, svc_ && svc_->Config ? svc_->Config.get() : nullptr, arkBots_.get());
  release();
  return result;
}

}  // namespace vask::app
